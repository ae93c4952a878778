// Windows Firewall through INetFwPolicy2: thin, every call checked; any failure ends the reading
// with what failed, which the doctor reports as "could not be read" (another security product
// that replaced the firewall, a policy service that is not running, Wine's partial one).
#include <windows.h>

#include <netfw.h>
#include <oleauto.h>

#include <cstdio>
#include <vector>

#include "firewall_reader.h"

namespace firewall {

namespace {

// One reference to a COM object, released however the scope is left.
template <typename Interface>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    Interface** out() {
        reset();
        return &object_;
    }
    Interface* operator->() const { return object_; }
    Interface* get() const { return object_; }
    void reset() {
        if (object_) object_->Release();
        object_ = nullptr;
    }

private:
    Interface* object_ = nullptr;
};

class Bstr {
public:
    Bstr() = default;
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR* out() {
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    std::string utf8() const;

private:
    BSTR text_ = nullptr;
};

class Variant {
public:
    Variant() { VariantInit(&value_); }
    ~Variant() { VariantClear(&value_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT* get() { return &value_; }
    VARIANT* out() {
        VariantClear(&value_);
        return &value_;
    }

private:
    VARIANT value_;
};

// COM on this thread for the reading; left as it was found. The multithreaded apartment: the
// reading runs on a worker thread that pumps no messages, and the firewall's policy object lives
// in either kind. A single-threaded one would make its hidden window first (user32 and the
// display driver loaded for it: seconds on a slow machine, inside the doctor's bound).
class Apartment {
public:
    Apartment() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~Apartment() {
        if (SUCCEEDED(result_)) CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    // Another apartment kind already set on this thread serves as well.
    bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

std::string utf8_of(const wchar_t* text, int length) {
    if (text == nullptr || length <= 0) return "";
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "";
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], size, nullptr, nullptr);
    return out;
}

std::wstring wide_of(const std::string& text) {
    if (text.empty()) return L"";
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return L"";
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
    return out;
}

std::string Bstr::utf8() const { return utf8_of(text_, static_cast<int>(SysStringLen(text_))); }

// "step: 0x80004001", or empty when the call succeeded.
std::string failed(const char* step, HRESULT result) {
    if (SUCCEEDED(result)) return "";
    char text[96];
    std::snprintf(text, sizeof text, "%s: 0x%08lx", step, static_cast<unsigned long>(result));
    return text;
}

std::string read_profile(INetFwPolicy2& policy, NET_FW_PROFILE_TYPE2 profile, ProfileState& state) {
    VARIANT_BOOL enabled = VARIANT_FALSE, block_all = VARIANT_FALSE;
    NET_FW_ACTION inbound = NET_FW_ACTION_BLOCK;
    std::string failure = failed("FirewallEnabled", policy.get_FirewallEnabled(profile, &enabled));
    if (failure.empty()) failure = failed("BlockAllInboundTraffic", policy.get_BlockAllInboundTraffic(profile, &block_all));
    if (failure.empty()) failure = failed("DefaultInboundAction", policy.get_DefaultInboundAction(profile, &inbound));
    state.firewall_enabled = enabled != VARIANT_FALSE;
    state.block_all_inbound = block_all != VARIANT_FALSE;
    state.default_inbound = inbound == NET_FW_ACTION_ALLOW ? Action::allow : Action::block;
    return failure;
}

std::string read_rule(INetFwRule& source, Rule& rule) {
    Bstr name, application, service, ports;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
    NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
    LONG profiles = 0, protocol = 0;
    std::string failure = failed("rule Name", source.get_Name(name.out()));
    if (failure.empty()) failure = failed("rule Enabled", source.get_Enabled(&enabled));
    if (failure.empty()) failure = failed("rule Direction", source.get_Direction(&direction));
    if (failure.empty()) failure = failed("rule Action", source.get_Action(&action));
    if (failure.empty()) failure = failed("rule Profiles", source.get_Profiles(&profiles));
    if (failure.empty()) failure = failed("rule ApplicationName", source.get_ApplicationName(application.out()));
    if (failure.empty()) failure = failed("rule ServiceName", source.get_ServiceName(service.out()));
    if (failure.empty()) failure = failed("rule Protocol", source.get_Protocol(&protocol));
    if (failure.empty()) failure = failed("rule LocalPorts", source.get_LocalPorts(ports.out()));
    rule.name = name.utf8();
    rule.enabled = enabled != VARIANT_FALSE;
    rule.direction = direction == NET_FW_RULE_DIR_OUT ? Direction::outbound : Direction::inbound;
    rule.action = action == NET_FW_ACTION_BLOCK ? Action::block : Action::allow;
    rule.profiles = profiles;
    rule.application = application.utf8();
    rule.service = service.utf8();
    rule.protocol = protocol;
    rule.local_ports = ports.utf8();
    return failure;
}

std::string read_rules(INetFwPolicy2& policy, std::size_t rule_cap, Facts& facts) {
    ComRef<INetFwRules> rules;
    ComRef<IUnknown> enumerator_object;
    ComRef<IEnumVARIANT> enumerator;
    std::string failure = failed("Rules", policy.get_Rules(rules.out()));
    if (failure.empty() && !rules.get()) failure = "Rules: none";
    if (failure.empty()) failure = failed("Rules _NewEnum", rules->get__NewEnum(enumerator_object.out()));
    if (failure.empty() && !enumerator_object.get()) failure = "Rules _NewEnum: none";
    if (failure.empty())
        failure = failed("IEnumVARIANT",
                         enumerator_object->QueryInterface(__uuidof(IEnumVARIANT), reinterpret_cast<void**>(enumerator.out())));
    if (!failure.empty()) return failure;
    for (;;) {
        Variant item;
        ULONG fetched = 0;
        const HRESULT next = enumerator->Next(1, item.out(), &fetched);
        if (FAILED(next)) return failed("rules Next", next);
        if (next != S_OK || fetched == 0) return "";
        if (facts.rules.size() >= rule_cap) {
            facts.rules_capped = true;
            return "";
        }
        VARIANT* value = item.get();
        if ((value->vt != VT_DISPATCH && value->vt != VT_UNKNOWN) || value->pdispVal == nullptr)
            return "rules Next: not an object";
        ComRef<INetFwRule> rule;
        failure = failed("INetFwRule",
                         value->pdispVal->QueryInterface(__uuidof(INetFwRule), reinterpret_cast<void**>(rule.out())));
        if (!failure.empty()) return failure;
        facts.rules.emplace_back();
        failure = read_rule(*rule.get(), facts.rules.back());
        if (!failure.empty()) return failure;
    }
}

}  // namespace

Reading read_firewall(std::size_t rule_cap) {
    const Apartment apartment;
    if (!apartment.usable()) return Reading{std::nullopt, failed("CoInitializeEx", apartment.result())};
    ComRef<INetFwPolicy2> policy;
    const HRESULT created = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                             __uuidof(INetFwPolicy2), reinterpret_cast<void**>(policy.out()));
    if (FAILED(created) || !policy.get()) return Reading{std::nullopt, failed("CoCreateInstance", created ? created : E_POINTER)};
    Facts facts;
    LONG current = 0;
    std::string failure = failed("CurrentProfileTypes", policy->get_CurrentProfileTypes(&current));
    facts.current_profiles = current;
    if (failure.empty()) failure = read_profile(*policy.get(), NET_FW_PROFILE2_DOMAIN, facts.domain);
    if (failure.empty()) failure = read_profile(*policy.get(), NET_FW_PROFILE2_PRIVATE, facts.private_network);
    if (failure.empty()) failure = read_profile(*policy.get(), NET_FW_PROFILE2_PUBLIC, facts.public_network);
    if (failure.empty()) failure = read_rules(*policy.get(), rule_cap, facts);
    if (!failure.empty()) return Reading{std::nullopt, failure};
    return Reading{std::move(facts), ""};
}

std::string own_program_folder() {
    std::vector<wchar_t> path(32768);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return "";
    std::string text = utf8_of(path.data(), static_cast<int>(length));
    const std::size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? "" : text.substr(0, slash);
}

Environment process_environment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const std::wstring wide = wide_of(name);
        if (wide.empty()) return std::nullopt;
        std::vector<wchar_t> value(32768);
        const DWORD length = GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0 || length >= value.size()) return std::nullopt;
        return utf8_of(value.data(), static_cast<int>(length));
    };
}

}  // namespace firewall
