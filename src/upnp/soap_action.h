// SOAP control requests on a gateway's WAN connection service: the request text UPNPNAT sends,
// and a generic action that also reads the answer (HTTP status, UPnP fault, returned values).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "upnp/wan_service.h"

namespace upnp {

// ---- request text ----

// "<name>value</name>\r\n", the value inserted byte for byte.
void append_soap_argument(std::string& arguments, const char* name, const std::string& value);
std::string soap_envelope(const char* action, const std::string& service_type, const std::string& arguments);
// The POST header for `body` followed by the body.
std::string soap_request(const std::string& host, unsigned short port, const std::string& path,
                         const std::string& service_type, const char* action, const std::string& body);
struct SoapArgument;
// AddPortMapping's arguments in their order, as a list and as request text.
std::vector<SoapArgument> add_port_mapping_argument_list(const char* description, const char* internal_client,
                                                        unsigned short external_port, unsigned short internal_port,
                                                        const char* protocol, unsigned int lease_duration);
std::string add_port_mapping_arguments(const char* description, const char* internal_client,
                                       unsigned short external_port, unsigned short internal_port,
                                       const char* protocol, unsigned int lease_duration);

// ---- generic action ----

struct SoapArgument {
    std::string name;
    std::string value;  // XML-escaped on the way out
};

struct SoapOutcome {
    bool answered = false;        // an HTTP status line came back
    int http_status = 0;
    int error_code = 0;           // the UPnP fault's errorCode (718, 606, 501 ...), 0 without a fault
    std::string error_description;
    std::vector<std::pair<std::string, std::string>> values;  // the response's arguments, in order
    bool succeeded() const { return answered && http_status == 200 && error_code == 0; }
    // The value of a response argument, or null.
    const std::string* value(const std::string& name) const;
};

// Reads a control answer (status line, headers, body).
SoapOutcome parse_soap_response(const std::string& response, const char* action);

// One action on a fresh connection to the service's control URL. Every wait draws on the
// thread's current net::Attempt (or one of its own).
SoapOutcome soap_action(const WanService& service, const char* action, const std::vector<SoapArgument>& arguments);

// AddPortMapping with the arguments UPNPNAT sends.
SoapOutcome add_port_mapping(const WanService& service, const char* description, const char* internal_client,
                             unsigned short external_port, unsigned short internal_port, const char* protocol,
                             unsigned int lease_duration);
// NewExternalIPAddress among the values.
SoapOutcome get_external_ip_address(const WanService& service);
// NewInternalClient, NewInternalPort, NewEnabled, NewPortMappingDescription, NewLeaseDuration
// among the values when the entry exists (fault 714 when it does not).
SoapOutcome get_specific_port_mapping_entry(const WanService& service, unsigned short external_port,
                                            const char* protocol);

}  // namespace upnp
