// A stand-in for Windows Firewall's COM interface, as an in-process server registered for
// CLSID_NetFwPolicy2 in a test's own Wine prefix: INetFwPolicy2, INetFwRules, INetFwRule and
// the rules' IEnumVARIANT, behaving as Microsoft documents them, with the firewall state of one
// scenario. The scenario is named by FIREWALL_STANDIN_SCENARIO; the game's program path (as
// Windows names it) by FIREWALL_STANDIN_GAME. Read-only: every put_ and change answers
// E_ACCESSDENIED, as a firewall does to a caller without the right to change it.
#include <windows.h>

#include <netfw.h>
#include <oleauto.h>

#include <atomic>
#include <cwctype>
#include <memory>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace {

std::atomic<long> objects_alive{0};
std::atomic<long> server_locks{0};

std::wstring environment_text(const wchar_t* name) {
    std::vector<wchar_t> value(32768);
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (length == 0 || length >= value.size()) return L"";
    return std::wstring(value.data(), length);
}

HRESULT copy_out(const std::wstring& text, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = text.empty() ? nullptr : SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return text.empty() || *out ? S_OK : E_OUTOFMEMORY;
}

struct RuleData {
    std::wstring name;
    bool enabled = true;
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
    NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
    LONG profiles = NET_FW_PROFILE2_ALL;
    std::wstring application;
    std::wstring service;
    LONG protocol = 256;  // any
    std::wstring local_ports = L"*";
    bool protocol_fails = false;  // get_Protocol answers as a stopped firewall service does
};

struct ProfileData {
    bool enabled = true;
    bool block_all = false;
    NET_FW_ACTION inbound = NET_FW_ACTION_BLOCK;
};

struct Scenario {
    bool known = true;
    bool class_unavailable = false;    // DllGetClassObject refuses the class
    HRESULT current_profiles_result = S_OK;
    DWORD current_profiles_delay_ms = 0;  // a policy service that holds its callers up
    LONG current = NET_FW_PROFILE2_PUBLIC;
    ProfileData domain, private_network, public_network;
    std::vector<RuleData> rules;

    ProfileData* profile(NET_FW_PROFILE_TYPE2 type) {
        switch (type) {
        case NET_FW_PROFILE2_DOMAIN: return &domain;
        case NET_FW_PROFILE2_PRIVATE: return &private_network;
        case NET_FW_PROFILE2_PUBLIC: return &public_network;
        default: return nullptr;
        }
    }
};

RuleData rule(const wchar_t* name, NET_FW_ACTION action, LONG profiles, const std::wstring& application, LONG protocol,
              const wchar_t* ports) {
    RuleData data;
    data.name = name;
    data.action = action;
    data.profiles = profiles;
    data.application = application;
    data.protocol = protocol;
    data.local_ports = ports;
    return data;
}

// Rules every Windows machine has, none of which concerns the game.
void add_everyday_rules(std::vector<RuleData>& rules) {
    RuleData dhcp = rule(L"Core Networking - DHCP (UDP-In)", NET_FW_ACTION_ALLOW, NET_FW_PROFILE2_ALL,
                         L"%SystemRoot%\\system32\\svchost.exe", 17, L"68");
    dhcp.service = L"dhcp";
    rules.push_back(dhcp);
    rules.push_back(rule(L"Remote Assistance (RA Server TCP-In)", NET_FW_ACTION_ALLOW, NET_FW_PROFILE2_DOMAIN,
                         L"%SystemRoot%\\system32\\raserver.exe", 6, L"*"));
    rules.push_back(rule(L"Windows Management Instrumentation (DCOM-In)", NET_FW_ACTION_ALLOW, NET_FW_PROFILE2_ALL,
                         L"%SystemRoot%\\system32\\svchost.exe", 6, L"RPC-EPMap"));
    rules.push_back(rule(L"Remote Desktop - Any (UDP-In)", NET_FW_ACTION_ALLOW, NET_FW_PROFILE2_ALL, L"", 17, L"RPC"));
    RuleData outbound = rule(L"Block the game's telemetry", NET_FW_ACTION_BLOCK, NET_FW_PROFILE2_ALL, L"", 17, L"*");
    outbound.direction = NET_FW_RULE_DIR_OUT;
    rules.push_back(outbound);
    RuleData disabled = rule(L"Old game block", NET_FW_ACTION_BLOCK, NET_FW_PROFILE2_ALL, L"", 17, L"3000-4000");
    disabled.enabled = false;
    rules.push_back(disabled);
}

std::wstring shouted_with_slashes(std::wstring path) {
    for (wchar_t& c : path) c = c == L'\\' ? L'/' : static_cast<wchar_t>(std::towupper(c));
    return path;
}

Scenario scenario_named(const std::wstring& name, const std::wstring& game) {
    Scenario s;
    add_everyday_rules(s.rules);
    constexpr LONG udp = 17, tcp = 6, any = 256;
    const LONG all = NET_FW_PROFILE2_ALL;
    if (name == L"off") {
        s.domain.enabled = s.private_network.enabled = s.public_network.enabled = false;
        s.rules.push_back(rule(L"racer.exe", NET_FW_ACTION_BLOCK, all, game, udp, L"*"));
    } else if (name == L"public_private_only") {
        // The first-start question answered with only the Private box ticked: allow rules for
        // Private networks and, of the same name, block rules for Public ones.
        s.rules.push_back(rule(L"racer.exe", NET_FW_ACTION_ALLOW, NET_FW_PROFILE2_PRIVATE, game, udp, L"*"));
        s.rules.push_back(rule(L"racer.exe", NET_FW_ACTION_ALLOW, NET_FW_PROFILE2_PRIVATE, game, tcp, L"*"));
        s.rules.push_back(rule(L"racer.exe", NET_FW_ACTION_BLOCK, NET_FW_PROFILE2_PUBLIC, game, udp, L"*"));
        s.rules.push_back(rule(L"racer.exe", NET_FW_ACTION_BLOCK, NET_FW_PROFILE2_PUBLIC, game, tcp, L"*"));
    } else if (name == L"cancelled") {
        s.current = NET_FW_PROFILE2_PRIVATE;
        const LONG both = NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_PUBLIC;
        s.rules.push_back(rule(L"racer.exe", NET_FW_ACTION_BLOCK, both, game, udp, L"*"));
        s.rules.push_back(rule(L"racer.exe", NET_FW_ACTION_BLOCK, both, game, tcp, L"*"));
    } else if (name == L"block_all") {
        s.public_network.block_all = true;
        s.rules.push_back(rule(L"racer.exe", NET_FW_ACTION_ALLOW, all, game, udp, L"*"));
    } else if (name == L"port_rule") {
        s.current = NET_FW_PROFILE2_PRIVATE;
        s.rules.push_back(rule(L"Racing game ports", NET_FW_ACTION_ALLOW, all, L"", udp, L"3000-4000, 9901"));
    } else if (name == L"program_rule") {
        // The path as another tool may have written it: other case, forward slashes.
        s.rules.push_back(rule(L"Racer (any protocol)", NET_FW_ACTION_ALLOW, NET_FW_PROFILE2_PUBLIC,
                               shouted_with_slashes(game), any, L"*"));
    } else if (name == L"many_rules") {
        s.rules.push_back(rule(L"racer.exe", NET_FW_ACTION_ALLOW, all, game, udp, L"*"));
        for (int i = 0; i < 5200; ++i)
            s.rules.push_back(rule((L"Other program " + std::to_wstring(i)).c_str(), NET_FW_ACTION_ALLOW, all,
                                   L"C:\\Other\\other" + std::to_wstring(i) + L".exe", udp, L"*"));
    } else if (name == L"unreadable_class") {
        s.class_unavailable = true;
    } else if (name == L"unreadable_profile") {
        s.current_profiles_result = HRESULT_FROM_WIN32(EPT_S_NOT_REGISTERED);  // the firewall service stopped
    } else if (name == L"hung") {
        s.current_profiles_delay_ms = 30000;
    } else if (name == L"unreadable_rule") {
        s.rules[2].protocol_fails = true;
    } else {
        s.known = false;
    }
    return s;
}

const Scenario& scenario() {
    static const Scenario chosen =
        scenario_named(environment_text(L"FIREWALL_STANDIN_SCENARIO"), environment_text(L"FIREWALL_STANDIN_GAME"));
    return chosen;
}

// IUnknown and IDispatch for one interface; objects delete themselves at the last Release.
template <typename Interface>
class Object : public Interface {
public:
    Object() { ++objects_alive; }
    virtual ~Object() { --objects_alive; }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IUnknown || iid == __uuidof(Interface) || (dispatch_based && iid == IID_IDispatch)) {
            *out = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long left = --references_;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

protected:
    static constexpr bool dispatch_based = std::is_base_of<IDispatch, Interface>::value;

private:
    std::atomic<long> references_{1};
};

// The caller holds the one reference the object starts with.
template <typename Type, typename... Arguments>
Type* made(Arguments&&... arguments) {
    return std::make_unique<Type>(std::forward<Arguments>(arguments)...).release();
}

#define NO_TYPE_INFO                                                                                           \
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {                                         \
        if (count == nullptr) return E_POINTER;                                                                \
        *count = 0;                                                                                            \
        return S_OK;                                                                                           \
    }                                                                                                          \
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }              \
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; } \
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { \
        return E_NOTIMPL;                                                                                      \
    }

class Rule final : public Object<INetFwRule> {
public:
    explicit Rule(const RuleData& data) : data_(data) {}
    NO_TYPE_INFO
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override { return copy_out(data_.name, out); }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_Description(BSTR* out) override { return copy_out(L"", out); }
    HRESULT STDMETHODCALLTYPE put_Description(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_ApplicationName(BSTR* out) override { return copy_out(data_.application, out); }
    HRESULT STDMETHODCALLTYPE put_ApplicationName(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_ServiceName(BSTR* out) override { return copy_out(data_.service, out); }
    HRESULT STDMETHODCALLTYPE put_ServiceName(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_Protocol(LONG* out) override {
        if (out == nullptr) return E_POINTER;
        if (data_.protocol_fails) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
        *out = data_.protocol;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Protocol(LONG) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_LocalPorts(BSTR* out) override { return copy_out(data_.local_ports, out); }
    HRESULT STDMETHODCALLTYPE put_LocalPorts(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_RemotePorts(BSTR* out) override { return copy_out(L"*", out); }
    HRESULT STDMETHODCALLTYPE put_RemotePorts(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_LocalAddresses(BSTR* out) override { return copy_out(L"*", out); }
    HRESULT STDMETHODCALLTYPE put_LocalAddresses(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_RemoteAddresses(BSTR* out) override { return copy_out(L"*", out); }
    HRESULT STDMETHODCALLTYPE put_RemoteAddresses(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_IcmpTypesAndCodes(BSTR* out) override { return copy_out(L"", out); }
    HRESULT STDMETHODCALLTYPE put_IcmpTypesAndCodes(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_Direction(NET_FW_RULE_DIRECTION* out) override {
        if (out == nullptr) return E_POINTER;
        *out = data_.direction;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Direction(NET_FW_RULE_DIRECTION) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_Interfaces(VARIANT* out) override {
        if (out == nullptr) return E_POINTER;
        VariantInit(out);  // VT_EMPTY: every interface
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Interfaces(VARIANT) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_InterfaceTypes(BSTR* out) override { return copy_out(L"All", out); }
    HRESULT STDMETHODCALLTYPE put_InterfaceTypes(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        *out = data_.enabled ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_Grouping(BSTR* out) override { return copy_out(L"", out); }
    HRESULT STDMETHODCALLTYPE put_Grouping(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_Profiles(LONG* out) override {
        if (out == nullptr) return E_POINTER;
        *out = data_.profiles;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Profiles(LONG) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_EdgeTraversal(VARIANT_BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        *out = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_EdgeTraversal(VARIANT_BOOL) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_Action(NET_FW_ACTION* out) override {
        if (out == nullptr) return E_POINTER;
        *out = data_.action;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Action(NET_FW_ACTION) override { return E_ACCESSDENIED; }

private:
    const RuleData& data_;
};

// The rules' enumerator: Next hands out VT_DISPATCH rules, S_FALSE once fewer than asked remain.
class RuleEnumerator final : public Object<IEnumVARIANT> {
public:
    explicit RuleEnumerator(std::size_t position = 0) : position_(position) {}
    HRESULT STDMETHODCALLTYPE Next(ULONG wanted, VARIANT* items, ULONG* fetched) override {
        if (items == nullptr || (wanted > 1 && fetched == nullptr)) return E_POINTER;
        const std::vector<RuleData>& rules = scenario().rules;
        ULONG given = 0;
        while (given < wanted && position_ < rules.size()) {
            VariantInit(&items[given]);
            items[given].vt = VT_DISPATCH;
            items[given].pdispVal = made<Rule>(rules[position_]);
            ++given;
            ++position_;
        }
        if (fetched) *fetched = given;
        return given == wanted ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        const std::size_t size = scenario().rules.size();
        position_ = position_ + count > size ? size : position_ + count;
        return position_ < size ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** out) override {
        if (out == nullptr) return E_POINTER;
        *out = made<RuleEnumerator>(position_);
        return S_OK;
    }

private:
    std::size_t position_;
};

class Rules final : public Object<INetFwRules> {
public:
    NO_TYPE_INFO
    HRESULT STDMETHODCALLTYPE get_Count(LONG* out) override {
        if (out == nullptr) return E_POINTER;
        *out = static_cast<LONG>(scenario().rules.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Add(INetFwRule*) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Remove(BSTR) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Item(BSTR name, INetFwRule** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        const std::wstring wanted = name ? std::wstring(name, SysStringLen(name)) : std::wstring();
        for (const RuleData& data : scenario().rules)
            if (data.name == wanted) {
                *out = made<Rule>(data);
                return S_OK;
            }
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** out) override {
        if (out == nullptr) return E_POINTER;
        *out = made<RuleEnumerator>();
        return S_OK;
    }
};

class Policy final : public Object<INetFwPolicy2> {
public:
    NO_TYPE_INFO
    HRESULT STDMETHODCALLTYPE get_CurrentProfileTypes(LONG* out) override {
        if (out == nullptr) return E_POINTER;
        if (scenario().current_profiles_delay_ms) Sleep(scenario().current_profiles_delay_ms);
        if (FAILED(scenario().current_profiles_result)) return scenario().current_profiles_result;
        *out = scenario().current;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_FirewallEnabled(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL* out) override {
        const ProfileData* profile = profile_of(type);
        if (out == nullptr) return E_POINTER;
        if (profile == nullptr) return E_INVALIDARG;
        *out = profile->enabled ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_FirewallEnabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT* out) override {
        if (out == nullptr) return E_POINTER;
        VariantInit(out);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2 type, VARIANT_BOOL* out) override {
        const ProfileData* profile = profile_of(type);
        if (out == nullptr) return E_POINTER;
        if (profile == nullptr) return E_INVALIDARG;
        *out = profile->block_all ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE get_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        *out = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE get_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2,
                                                                              VARIANT_BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        *out = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2,
                                                                              VARIANT_BOOL) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE get_Rules(INetFwRules** out) override {
        if (out == nullptr) return E_POINTER;
        *out = made<Rules>();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ServiceRestriction(INetFwServiceRestriction** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EnableRuleGroup(LONG, BSTR, VARIANT_BOOL) override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE IsRuleGroupEnabled(LONG, BSTR, VARIANT_BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        *out = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RestoreLocalFirewallDefaults() override { return E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE get_DefaultInboundAction(NET_FW_PROFILE_TYPE2 type, NET_FW_ACTION* out) override {
        const ProfileData* profile = profile_of(type);
        if (out == nullptr) return E_POINTER;
        if (profile == nullptr) return E_INVALIDARG;
        *out = profile->inbound;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultInboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultOutboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION* out) override {
        if (out == nullptr) return E_POINTER;
        *out = NET_FW_ACTION_ALLOW;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultOutboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override {
        return E_ACCESSDENIED;
    }
    HRESULT STDMETHODCALLTYPE get_IsRuleGroupCurrentlyEnabled(BSTR, VARIANT_BOOL* out) override {
        if (out == nullptr) return E_POINTER;
        *out = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_LocalPolicyModifyState(NET_FW_MODIFY_STATE* out) override {
        if (out == nullptr) return E_POINTER;
        *out = NET_FW_MODIFY_STATE_OK;
        return S_OK;
    }

private:
    // One profile per call, as documented: a bitmask of several is an invalid argument.
    static const ProfileData* profile_of(NET_FW_PROFILE_TYPE2 type) {
        return const_cast<Scenario&>(scenario()).profile(type);
    }
};

class Factory final : public Object<IClassFactory> {
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        if (!scenario().known) return E_UNEXPECTED;
        Policy* policy = made<Policy>();
        const HRESULT result = policy->QueryInterface(iid, out);
        policy->Release();
        return result;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock) ++server_locks;
        else --server_locks;
        return S_OK;
    }
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (clsid != __uuidof(NetFwPolicy2) || scenario().class_unavailable) return CLASS_E_CLASSNOTAVAILABLE;
    Factory* factory = made<Factory>();
    const HRESULT result = factory->QueryInterface(iid, out);
    factory->Release();
    return result;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return objects_alive == 0 && server_locks == 0 ? S_OK : S_FALSE;
}
