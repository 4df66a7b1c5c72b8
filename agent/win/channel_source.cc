// The Event Log API behind the channel read: EvtQuery, EvtNext, EvtRender, EvtOpenPublisherMetadata,
// EvtFormatMessage and EvtClose of wevtapi.dll. The DLL is loaded by its full path in the system directory
// the first time a channel is read, so an agent without channels never loads it and the exe imports only
// what it imported before; its functions are found by name, and a missing one fails the channel's query.
#include "channel_source.h"

#include <windows.h>
#include <winevt.h>

#include <cstddef>

#include "agent/channel_reader.h"
#include "agent/channel_values.h"
#include "win_text.h"

static_assert(sizeof(EVT_VARIANT) == sizeof(EvtValue) && offsetof(EVT_VARIANT, Count) == offsetof(EvtValue, count) &&
                  offsetof(EVT_VARIANT, Type) == offsetof(EvtValue, type),
              "EvtValue is laid out as EVT_VARIANT");
static_assert(sizeof(EVT_HANDLE) == sizeof(EvtHandle), "an EvtHandle holds an EVT_HANDLE");
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows's wide characters are UTF-16 units");
constexpr uint32_t Code(int value) { return static_cast<uint32_t>(value); }
static_assert(Code(EvtVarTypeString) == kEvtString && Code(EvtVarTypeHexInt64) == kEvtHexInt64 &&
                  Code(EvtVarTypeSid) == kEvtSid && EVT_VARIANT_TYPE_ARRAY == kEvtArray,
              "the value types are the API's");
static_assert(Code(EvtSystemProviderName) == kSystemProvider && Code(EvtSystemEventID) == kSystemEventId &&
                  Code(EvtSystemQualifiers) == kSystemQualifiers && Code(EvtSystemLevel) == kSystemLevel &&
                  Code(EvtSystemKeywords) == kSystemKeywords && Code(EvtSystemTimeCreated) == kSystemTimeCreated &&
                  Code(EvtSystemChannel) == kSystemChannel && Code(EvtSystemPropertyIdEND) == kSystemValueCount,
              "the system values are in the API's places");
static_assert(EvtQueryChannelPath == kEvtQueryChannelPath && EvtQueryReverseDirection == kEvtQueryReverseDirection,
              "the query's flags are the API's");
static_assert(ERROR_EVT_CHANNEL_NOT_FOUND == kErrorEvtChannelNotFound && ERROR_NO_MORE_ITEMS == kErrorNoMoreItems &&
                  ERROR_EVT_UNRESOLVED_VALUE_INSERT == kErrorEvtUnresolvedValueInsert &&
                  ERROR_EVT_UNRESOLVED_PARAMETER_INSERT == kErrorEvtUnresolvedParameterInsert,
              "the error codes are the API's");

namespace {

// How long one EvtNext may wait for its batch.
constexpr DWORD kNextTimeoutMs = 20000;

// wevtapi.dll's functions, found once for the process; `error` is the code of the load that failed.
struct Wevtapi {
  decltype(&EvtQuery) query = nullptr;
  decltype(&EvtNext) next = nullptr;
  decltype(&EvtCreateRenderContext) createRenderContext = nullptr;
  decltype(&EvtRender) render = nullptr;
  decltype(&EvtOpenPublisherMetadata) openPublisherMetadata = nullptr;
  decltype(&EvtFormatMessage) formatMessage = nullptr;
  decltype(&EvtClose) close = nullptr;
  DWORD error = 0;
};

template <class Function>
bool Find(HMODULE module, const char* name, Function& function) {
  const FARPROC found = GetProcAddress(module, name);
  // Through void (*)(), which converts to and from any function type.
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
  return found != nullptr;
}

Wevtapi LoadWevtapi() {
  Wevtapi api;
  wchar_t dir[MAX_PATH];
  const UINT length = GetSystemDirectoryW(dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    api.error = length == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW;
    return api;
  }
  // By its full path, so that no wevtapi.dll elsewhere on the search path is taken.
  const std::wstring path = std::wstring(dir, length) + L"\\wevtapi.dll";
  const HMODULE module = LoadLibraryW(path.c_str());
  if (!module) {
    api.error = GetLastError();
    return api;
  }
  if (!Find(module, "EvtQuery", api.query) || !Find(module, "EvtNext", api.next) ||
      !Find(module, "EvtCreateRenderContext", api.createRenderContext) || !Find(module, "EvtRender", api.render) ||
      !Find(module, "EvtOpenPublisherMetadata", api.openPublisherMetadata) ||
      !Find(module, "EvtFormatMessage", api.formatMessage) || !Find(module, "EvtClose", api.close))
    api.error = GetLastError();
  return api;
}

const Wevtapi& TheWevtapi() {
  static const Wevtapi api = LoadWevtapi();
  return api;
}

EVT_HANDLE Handle(EvtHandle handle) { return reinterpret_cast<EVT_HANDLE>(handle); }
EvtHandle Handle(EVT_HANDLE handle) { return reinterpret_cast<EvtHandle>(handle); }
const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// The real calls, each as the seam describes it. The DLL is loaded at the first query; the render contexts are made at the first render and
// closed with the object; the query handles and events stay on the thread of the answer, as the API wants.
class WindowsChannels : public ChannelApi {
 public:
  WindowsChannels() = default;
  WindowsChannels(const WindowsChannels&) = delete;
  WindowsChannels& operator=(const WindowsChannels&) = delete;
  ~WindowsChannels() override {
    for (EVT_HANDLE context : contexts_)
      if (context) api_->close(context);
  }

  EvtHandle Query(const std::u16string& channel, const std::u16string& query, uint32_t flags,
                  uint32_t& error) override {
    if (!api_) api_ = &TheWevtapi();
    if (api_->error != 0) {
      error = api_->error;
      return 0;
    }
    // Wine's EvtQuery fails without setting the last error; 0 then says so.
    SetLastError(0);
    const EVT_HANDLE result = api_->query(nullptr, Wide(channel), Wide(query), flags);
    error = result ? 0 : GetLastError();
    return Handle(result);
  }
  uint32_t Next(EvtHandle result, uint32_t size, EvtHandle* events, uint32_t& returned) override {
    std::vector<EVT_HANDLE> handles(size);
    DWORD got = 0;
    returned = 0;
    if (!api_->next(Handle(result), size, handles.data(), kNextTimeoutMs, 0, &got)) return GetLastError();
    returned = got;
    for (DWORD i = 0; i < got && i < size; ++i) events[i] = Handle(handles[i]);
    return 0;
  }
  uint32_t Render(RenderValues values, EvtHandle event, uint32_t size, void* buffer, uint32_t& used,
                  uint32_t& count) override {
    used = count = 0;
    const bool system = values == RenderValues::kSystem;
    EVT_HANDLE& context = contexts_[system ? 0 : 1];
    if (!context) {
      context = api_->createRenderContext(0, nullptr, system ? EvtRenderContextSystem : EvtRenderContextUser);
      if (!context) return GetLastError();
    }
    DWORD bytes = 0, properties = 0;
    const BOOL ok = api_->render(context, Handle(event), EvtRenderEventValues, size, buffer, &bytes, &properties);
    const DWORD code = ok ? 0 : GetLastError();
    used = bytes;
    count = properties;
    return code;
  }
  EvtHandle OpenPublisher(const std::u16string& provider, uint32_t& error) override {
    const EVT_HANDLE publisher = api_->openPublisherMetadata(nullptr, Wide(provider), nullptr, 0, 0);
    error = publisher ? 0 : GetLastError();
    return Handle(publisher);
  }
  uint32_t FormatMessage(EvtHandle publisher, EvtHandle event, uint32_t size, char16_t* buffer,
                         uint32_t& used) override {
    DWORD characters = 0;
    const BOOL ok = api_->formatMessage(Handle(publisher), Handle(event), 0, 0, nullptr, EvtFormatMessageEvent, size,
                                       reinterpret_cast<LPWSTR>(buffer), &characters);
    const DWORD code = ok ? 0 : GetLastError();
    used = characters;
    return code;
  }
  uint32_t Close(EvtHandle handle) override { return api_->close(Handle(handle)) ? 0 : GetLastError(); }
  std::string ErrorText(uint32_t code) override { return SystemErrorText(code); }

 private:
  const Wevtapi* api_ = nullptr;  // found at the first query; every other call follows one that succeeded
  EVT_HANDLE contexts_[2] = {nullptr, nullptr};  // system, user
};

}  // namespace

void ReadChannels(const std::vector<ChannelSetting>& channels, const AgentRequest& request, int64_t now,
                  const EventRules& rules, std::vector<LogEvent>& events, std::vector<std::string>& problems) {
  WindowsChannels api;
  ReadWatchedChannels(api, channels, request, now, events, problems, rules);
}
