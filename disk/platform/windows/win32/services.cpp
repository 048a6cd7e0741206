// WMI (with COM initialisation), the configuration manager and the process environment.
#include <windows.h>
// clang-format off
#include <cfgmgr32.h>
#include <wbemidl.h>
// clang-format on

#include <cstdio>
#include <cstdlib>

#include "disk/platform/windows/win32/com.hpp"
#include "disk/platform/windows/win32/wide_text.hpp"
#include "disk/platform/windows/win32/win32_platform.hpp"

namespace ssd::windows {

namespace {

// Ends the process at once with status 1: a system library or one of its functions is
// missing, so nothing of the platform can be relied on.
[[noreturn]] void missing_system_library() {
    std::fflush(nullptr);
    std::_Exit(1);
}

// Through the generic function type, which any function pointer may be cast to and back.
template <typename Fn>
Fn function_of(HMODULE module, const char* name) {
    FARPROC proc = GetProcAddress(module, name);
    if (!proc) missing_system_library();
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

using LocateDevNode = CONFIGRET(WINAPI*)(PDEVINST, DEVINSTID_W, ULONG);
using ReenumerateDevNode = CONFIGRET(WINAPI*)(DEVINST, ULONG);

// The configuration manager, loaded from the system folder on first use and kept for the life
// of the process (the static is initialised once, safely across threads).
struct ConfigManager {
    LocateDevNode locate;
    ReenumerateDevNode reenumerate;
};

const ConfigManager& config_manager() {
    static const ConfigManager cm = [] {
        HMODULE module = LoadLibraryExW(L"CfgMgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) missing_system_library();
        return ConfigManager{function_of<LocateDevNode>(module, "CM_Locate_DevNodeW"),
                             function_of<ReenumerateDevNode>(module, "CM_Reenumerate_DevNode")};
    }();
    return cm;
}

// The text form of a property value; nullopt for NULL values and values without one
// (arrays, objects).
std::optional<std::string> text_of(const VARIANT& value) {
    if (value.vt == VT_NULL || value.vt == VT_EMPTY) return std::nullopt;
    if (value.vt == VT_BSTR) return narrow(value.bstrVal, SysStringLen(value.bstrVal));
    Variant converted;
    if (FAILED(VariantChangeType(converted.get(), const_cast<VARIANT*>(&value), 0, VT_BSTR)))
        return std::nullopt;
    return narrow(converted.value().bstrVal, SysStringLen(converted.value().bstrVal));
}

// Every non-system property of `object` that has a text form.
WmiObject properties_of(IWbemClassObject* object) {
    WmiObject out;
    if (FAILED(object->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY))) return out;
    for (;;) {
        Bstr name;
        Variant value;
        if (object->Next(0, name.put(), value.get(), nullptr, nullptr) != WBEM_S_NO_ERROR) break;
        if (auto text = text_of(value.value()))
            out[narrow(name.get(), SysStringLen(name.get()))] = *text;
    }
    object->EndEnumeration();
    return out;
}

class Wmi {
  public:
    bool connect() {
        // Process-wide security may already be set by the host; the proxy blanket below is
        // what the calls rely on.
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                             RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IWbemLocator, reinterpret_cast<void**>(locator_.put()))))
            return false;
        Bstr root(L"ROOT\\CIMV2");
        if (FAILED(locator_->ConnectServer(root.get(), nullptr, nullptr, nullptr, 0, nullptr,
                                           nullptr, services_.put())))
            return false;
        return SUCCEEDED(CoSetProxyBlanket(services_.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE,
                                           nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
    }

    std::optional<std::vector<WmiObject>> all_of(const std::string& wmi_class) {
        Bstr language(L"WQL");
        Bstr query(L"SELECT * FROM " + widen(wmi_class));
        ComPtr<IEnumWbemClassObject> objects;
        if (FAILED(services_->ExecQuery(language.get(), query.get(),
                                        WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                        nullptr, objects.put())))
            return std::nullopt;
        const bool association = wmi_class == "Win32_USBControllerDevice";
        std::vector<WmiObject> out;
        for (;;) {
            ComPtr<IWbemClassObject> object;
            ULONG returned = 0;
            const HRESULT hr = objects->Next(WBEM_INFINITE, 1, object.put(), &returned);
            if (FAILED(hr)) return std::nullopt;
            if (returned == 0) break;
            WmiObject properties = properties_of(object.get());
            if (association) properties = dependent_of(properties);
            out.push_back(std::move(properties));
        }
        return out;
    }

  private:
    // The device an association's "Dependent" reference names: its Name and DeviceID.
    WmiObject dependent_of(const WmiObject& association) {
        WmiObject out;
        auto path = association.find("Dependent");
        if (path == association.end()) return out;
        Bstr object_path(widen(path->second));
        ComPtr<IWbemClassObject> device;
        if (FAILED(services_->GetObject(object_path.get(), 0, nullptr, device.put(), nullptr)))
            return out;
        WmiObject properties = properties_of(device.get());
        for (const char* key : {"Name", "DeviceID"}) {
            auto it = properties.find(key);
            if (it != properties.end()) out[key] = it->second;
        }
        return out;
    }

    ComPtr<IWbemLocator> locator_;
    ComPtr<IWbemServices> services_;
};

class Win32Services : public Services {
  public:
    std::optional<std::vector<WmiObject>> wmi_query(const std::string& wmi_class) override {
        ComApartment com;
        if (!com.usable()) return std::nullopt;
        try {
            Wmi wmi;  // released before the apartment ends
            if (!wmi.connect()) return std::nullopt;
            return wmi.all_of(wmi_class);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    int reenumerate_devices() override {
        const ConfigManager& cm = config_manager();
        DEVINST root = 0;
        // No device identifier: the root of the device tree.
        CONFIGRET cr = cm.locate(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL);
        if (cr != CR_SUCCESS) return static_cast<int>(cr);
        cr = cm.reenumerate(root, 0);
        return static_cast<int>(cr);
    }

    std::optional<std::string> environment(const std::string& name) override {
        const std::wstring wide = widen(name);
        std::wstring value(64, L'\0');
        for (int attempt = 0; attempt < 4; ++attempt) {
            SetLastError(ERROR_SUCCESS);
            const DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(),
                                                    static_cast<DWORD>(value.size()));
            if (n == 0) {
                if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
                return std::string();  // set but empty
            }
            if (n < value.size()) return narrow(value.data(), n);
            value.assign(n, L'\0');  // n is the size needed, with the terminator
        }
        return std::nullopt;  // changing under us; treat as not set
    }

    std::optional<bool> on_battery_power() override {
        SYSTEM_POWER_STATUS status{};
        if (!GetSystemPowerStatus(&status)) return std::nullopt;
        if (status.ACLineStatus == 0) return true;
        if (status.ACLineStatus == 1) return false;
        return std::nullopt;  // 255: unknown
    }
};

}  // namespace

std::shared_ptr<Services> real_services() {
    return std::make_shared<Win32Services>();
}

}  // namespace ssd::windows
