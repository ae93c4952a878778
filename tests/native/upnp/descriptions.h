// Device descriptions for the UPnP client's tests, shaped like the ones routers send.
#pragma once

#include <string>

namespace upnp_fixtures {

// Inserts both arguments as they are, with no XML escaping, so a test can hand in a control URL
// holding CR LF or spaces and have it arrive in the description intact. The service id and SCPDURL
// are the same in each entry, so only the type and control URL tell two services apart.
inline std::string service(const std::string& type, const std::string& control_url) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>"
           "<controlURL>" + control_url + "</controlURL><SCPDURL>/x.xml</SCPDURL></service>";
}

// The inner text lands after the friendly name as raw markup, so a device can wrap a deviceList or
// a serviceList, which is how gateway() nests its three levels.
inline std::string device(const std::string& type, const std::string& inner) {
    return "<device><deviceType>" + type + "</deviceType><friendlyName>x</friendlyName>" + inner + "</device>";
}

// Being const at namespace scope, these have internal linkage: each test file that includes the
// header gets its own copies, and no definitions clash at link time.
const std::string igd1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const std::string wan1 = "urn:schemas-upnp-org:device:WANDevice:1";
const std::string wanconn1 = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
const std::string wanip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string wanppp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// root > IGD > WANDevice > WANConnectionDevice > services, with an optional URLBase.
inline std::string gateway(const std::string& services, const std::string& url_base = "",
                           const std::string& igd_type = igd1, const std::string& wan_type = wan1,
                           const std::string& conn_type = wanconn1) {
    std::string root = "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                       "<specVersion><major>1</major><minor>0</minor></specVersion>";
    // An empty base leaves the element out altogether instead of sending an empty one.
    if (!url_base.empty()) root += "<URLBase>" + url_base + "</URLBase>";
    root += device(igd_type, "<deviceList>" + device(wan_type, "<deviceList>" +
                                                                   device(conn_type, "<serviceList>" + services +
                                                                                         "</serviceList>") +
                                                                   "</deviceList>") +
                                 "</deviceList>");
    return root + "</root>";
}

// The length is counted from the body in bytes, so it stays right whatever description a test
// builds.
inline std::string http_ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace upnp_fixtures
