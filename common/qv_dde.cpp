// The DDE link between the programs (see qv_dde.h).
#include "common/qv_dde.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/qv_apps.h"
#include "common/qv_prog.h"
#include "platform/rt/rt_dde.h"
#include "platform/rt/rt_time.h"
#if QV_HAVE_RT_UI
#include "platform/rt/ui/rt_ui.h"
#endif

namespace qv {

// Both directions of the link meet in this file. The server callback accepts conversations, stores
// a poked path in client_fname and then calls the program's hooks; the client functions connect,
// transfer data and disconnect. This handle is shared by the server side and by the client
// functions that take no handle of their own, while the ...ID functions keep theirs in the
// caller's variable. The per-user instance functions combine the two: they register a service, and
// use a private client conversation to probe the holder or hand it a file.
int dde_conversation = -1;
char client_fname[kClientFnameSize] = {};

namespace {

// The conversations the server has accepted and not yet seen end. Every one
// of them is served: loaders that connect at the same time (files opened
// together) each hand their file over.
std::vector<unsigned> g_server_conversations;

bool server_conversation(unsigned handle) {
  return std::find(g_server_conversations.begin(), g_server_conversations.end(), handle) !=
         g_server_conversations.end();
}

// The run-time's sockets are served inside the user-interface layer's poll,
// so that the callbacks below run on the user-interface thread while the
// program processes its events.
void serve_in_ui_poll() {
#if QV_HAVE_RT_UI
  // Each activation, server or client, comes through here, so the registrar is installed by the
  // first one only.
  if (DDEPollRegistrarInstalled()) return;
  SetDDEPollRegistrar(
      [](int fd) {
        return RegisterPollFd(fd, POLLIN,
                              [](int ready_fd, short) { ServeDDEDescriptor(ready_fd); });
      },
      [](int id) { UnregisterPollFd(id); },
      [](int fd) {  // answers wait for a peer that does not read yet
        return RegisterPollFd(fd, POLLOUT,
                              [](int ready_fd, short) { ServeDDEDescriptor(ready_fd); });
      });
#endif
}

// A failing disconnect of a conversation that the other side has closed
// already must not stop the program: library-error reports are off around it.
int quiet_disconnect(unsigned handle) {
#if QV_HAVE_RT_UI
  // The previous setting is put back afterwards, so a caller that had the reports off already
  // keeps them off.
  const int was = DisableBreakOnLibraryErrors();
  const int r = DisconnectFromDDEServer(handle);
  SetBreakOnLibraryErrors(was);
  return r;
#else
  return DisconnectFromDDEServer(handle);
#endif
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

}  // namespace

// ---------------------------------------------------------------- server
int ActivateServer(const char* service) {
  serve_in_ui_poll();
  return RegisterDDEServer(service, ServerDDECallback, nullptr);
}

int DeactivateServer(const char* service) { return UnregisterDDEServer(service); }

// Returns 1 for an event it takes and 0 for one it refuses. The handle is entered in the list at
// DDE_CONNECT and leaves it at DDE_DISCONNECT; between the two, the list decides which handles are
// served.
int ServerDDECallback(unsigned handle, char* topicName, char* itemName, int xType, int dataFmt,
                      int dataSize, void* dataPtr, void* callbackData) {
  (void)callbackData;
  const char* topic = text_or_empty(topicName);
  const char* item = text_or_empty(itemName);
  // Every conversation that connected is served until it ends; the shared
  // handle names the latest one.
  if (xType != DDE_CONNECT && !server_conversation(handle)) return 0;
  // A disconnect skips the topic check: refusing it would leave a dead handle in the list.
  if (xType != DDE_DISCONNECT && std::strcmp(topic, kDDETopicName) != 0) return 0;
  switch (xType) {
    case DDE_CONNECT:
      g_server_conversations.push_back(handle);
      dde_conversation = static_cast<int>(handle);
      return 1;
    case DDE_DISCONNECT:
      g_server_conversations.erase(
          std::remove(g_server_conversations.begin(), g_server_conversations.end(), handle),
          g_server_conversations.end());
      // Only the end of the latest conversation clears the shared handle, and no older one takes
      // its place. With 3 and then 5 connected, the end of 3 leaves 5 here; the end of 5 gives -1,
      // although 3 is still served through the list.
      if (dde_conversation == static_cast<int>(handle)) dde_conversation = -1;
      return 1;
    case DDE_DATAREADY:
      if (dataFmt != CF_TEXT) return 0;
      if (std::strcmp(item, kDDEItemFileName) == 0) {
        // A poke of zero bytes is accepted and gives an empty path; only a negative size, or data
        // announced without a pointer, is refused.
        if (dataSize < 0 || (dataSize > 0 && !dataPtr)) return 0;
        const char* text = static_cast<const char*>(dataPtr);
        // The search for the terminator stops at dataSize, so the text may come with or without
        // one.
        const size_t len = dataSize ? ::strnlen(text, static_cast<size_t>(dataSize)) : 0;
        // A path that does not fit is refused whole; a cut one could name
        // another file.
        if (len >= sizeof client_fname) return 0;
        // The path must be complete and terminated before update_server runs. There is one buffer
        // for all conversations, so the next accepted poke overwrites it.
        if (len) std::memcpy(client_fname, text, len);
        client_fname[len] = '\0';
        update_server(item);
      } else if (std::strcmp(item, kDDEItemDataEnd) == 0) {
        update_server(item);
      }
      // Text for an unknown item is acknowledged too, without any effect.
      return 1;
    case DDE_REQUESTDATA:
    case DDE_ADVISELOOP:
    case DDE_ADVISESTOP:
      return 1;
    case DDE_EXECUTE:
      if (dataPtr && dataSize >= 0 &&
          ::strnlen(static_cast<const char*>(dataPtr), static_cast<size_t>(dataSize) + 1) ==
              static_cast<size_t>(dataSize) &&
          std::strcmp(static_cast<const char*>(dataPtr), kDDECommandQuit) == 0)
        quit_server();
      return 1;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- one program per user
namespace {
int g_instance_app = -1;  // the program whose instance service this one serves
}  // namespace

const char* InstanceServiceName(int app_type) {
  return app_type >= 0 && app_type < kQvAppCount ? qv_app_str[app_type] : "";
}

// Registration itself is the test for another instance: only when the service name cannot be
// registered is its holder probed.
int ActivateInstanceServer(int app_type) {
  const char* name = InstanceServiceName(app_type);
  if (!name[0]) return kDDE_InvalidParameter;
  if (g_instance_app == app_type) return kInstanceOwn;
  const int r = ActivateServer(name);
  if (r == 0) {
    g_instance_app = app_type;
    return kInstanceOwn;
  }
  if (r != kDDE_UnableToRegisterService) return r;
  // Held: by a live instance when it answers or is too busy to answer.
  int conversation = -1;
  // The probe uses a local handle, so dde_conversation stays untouched. If it fails other than by
  // time-out, the registration error r is returned, not the probe's code.
  const int c = ActivateClientID(name, &conversation);
  DeactivateClientID(&conversation);
  return c == 0 || c == kDDE_TimeOut ? kInstanceRunning : r;
}

// The program number is forgotten even when unregistering fails, so a second call returns 0.
int DeactivateInstanceServer() {
  if (g_instance_app < 0) return 0;
  const int r = DeactivateServer(InstanceServiceName(g_instance_app));
  g_instance_app = -1;
  return r;
}

bool InstanceServerActive() { return g_instance_app >= 0; }

int HandToRunningInstance(int app_type, const char* path, double wait_s) {
  const char* name = InstanceServiceName(app_type);
  if (!name[0] || !path) return kDDE_InvalidParameter;
  int conversation = -1;
  const double end = Timer() + wait_s;
  int r = 0;
  // At least one attempt is made, even with wait_s at 0. Only a time-out is retried; another error
  // ends the loop at once.
  while ((r = ActivateClientID(name, &conversation)) == kDDE_TimeOut && Timer() < end) {
  }
  if (r != 0) return r;
  // The terminator is sent along: "/a/b" goes out as 5 bytes and the server measures 4. The
  // longest path the server takes is 259 characters.
  r = ClientDDEWrite(static_cast<unsigned>(conversation), kDDEItemFileName, CF_TEXT, path,
                     static_cast<unsigned>(std::strlen(path) + 1), kDDEPokeTimeout);
  // The callback holds the address of the local handle, so the conversation must be closed before
  // this function returns.
  DeactivateClientID(&conversation);
  return r;
}

int second_start(int app_type, const char* program, const char* path, bool quiet) {
  char text[600];
  int status = 0;
  if (path && path[0]) {
    std::error_code ec;
    // The running instance may have another working directory, so a relative path would name a
    // different file there. If it cannot be made absolute, the path is handed over as given.
    const std::string full = std::filesystem::absolute(path, ec).string();
    const int r = HandToRunningInstance(app_type, ec ? path : full.c_str(), 60.0);
    if (r == 0) {
      std::fprintf(stderr, "%s: runs already for this user; %s is handed to it\n", program,
                   full.c_str());
      return 0;
    }
    std::snprintf(text, sizeof text,
                  "%s runs already for this user, but %s could not be handed to it: %s", program,
                  full.c_str(), GetDDEErrorString(r));
    status = 1;
  } else {
    std::snprintf(text, sizeof text,
                  "%s runs already for this user (one at a time); its window is open. Files "
                  "opened now go to it.",
                  program);
  }
  std::fprintf(stderr, "%s\n", text);
#if QV_HAVE_RT_UI
  if (!quiet) MessagePopup(program, text);
#else
  (void)quiet;
#endif
  return status;
}

// ---------------------------------------------------------------- client
int ClientDDECallback(unsigned handle, char* topicName, char* itemName, int xType, int dataFmt,
                      int dataSize, void* dataPtr, void* callbackData) {
  (void)topicName;
  (void)itemName;
  (void)dataFmt;
  (void)dataSize;
  (void)dataPtr;
  (void)callbackData;
  // A connect is let through because dde_conversation does not hold the new handle yet.
  if (xType != DDE_CONNECT && static_cast<int>(handle) != dde_conversation) return 0;
  switch (xType) {
    case DDE_CONNECT:
      dde_conversation = static_cast<int>(handle);
      return 1;
    case DDE_DISCONNECT:
      dde_conversation = -1;
      return 1;
    case DDE_DATAREADY:
    case DDE_REQUESTDATA:
      return 1;
    default:
      return 0;
  }
}

int ClientDDECallbackID(unsigned handle, char* topicName, char* itemName, int xType, int dataFmt,
                        int dataSize, void* dataPtr, void* callbackData) {
  (void)topicName;
  (void)itemName;
  (void)dataFmt;
  (void)dataSize;
  (void)dataPtr;
  int* own = static_cast<int*>(callbackData);
  // Without a caller's handle the shared one is compared, but a disconnect then leaves it
  // unchanged; only *own is reset.
  const int stored = own ? *own : dde_conversation;
  if (static_cast<int>(handle) != stored) return 0;
  switch (xType) {
    case DDE_DISCONNECT:
      // The conversation is gone: the caller's handle must not name it any more.
      if (own) *own = -1;
      return 1;
    case DDE_CONNECT:
    case DDE_DATAREADY:
    case DDE_REQUESTDATA:
      return 1;
    default:
      return 0;
  }
}

int ActivateClient(const char* service) {
  // An open conversation counts as success whatever service is asked for; to change services, call
  // DeactivateClient first.
  if (dde_conversation != -1) return 0;
  serve_in_ui_poll();
  unsigned handle = 0;
  const int r = ConnectToDDEServer(&handle, service, kDDETopicName, ClientDDECallback, nullptr);
  if (r != 0) return r;
  dde_conversation = static_cast<int>(handle);
  return 0;
}

int ClientSendData(const char* item, const void* data, unsigned data_size) {
  if (dde_conversation == -1) return -1;
  return ClientDDEWrite(static_cast<unsigned>(dde_conversation), item, CF_TEXT, data, data_size,
                        kDDEPokeTimeout);
}

int ClientGetData(const char* item, char* buffer, unsigned buffer_size) {
  if (dde_conversation == -1) return -1;
  // One byte is kept back for the terminator: a buffer of 260 requests at most 259, so buffer[r]
  // stays inside it.
  const unsigned room = buffer_size ? buffer_size - 1 : 0;
  const int r = ClientDDERead(static_cast<unsigned>(dde_conversation), item, CF_TEXT, buffer, room,
                              kDDERequestTimeout);
  // A text that is too long keeps its first part, ended at the last byte; any other error gives an
  // empty string. The caller must check the result to tell a cut text from a whole one.
  if (buffer && buffer_size) {
    if (r >= 0)
      buffer[r] = '\0';
    else if (r == kDDE_BufferTooSmall)
      buffer[room] = '\0';
    else
      buffer[0] = '\0';
  }
  return r;
}

int DeactivateClient() {
  if (dde_conversation == -1) return 0;
  const int r = quiet_disconnect(static_cast<unsigned>(dde_conversation));
  // The handle is cleared whatever the disconnect returned, so a new ActivateClient can follow a
  // failed one.
  dde_conversation = -1;
  return r;
}

int DeactivateAndQuitClient() {
  if (dde_conversation == -1) return 0;
  // The result is ignored: the conversation is closed whether or not the command got through.
  ClientDDEExecute(static_cast<unsigned>(dde_conversation), kDDECommandQuit, 0);
  return DeactivateClient();
}

int ActivateClientID(const char* service, int* conversation) {
  if (!conversation) return kDDE_InvalidParameter;
  // The caller must set the handle to -1 before the first call; another value is taken as an open
  // conversation and nothing is connected.
  if (*conversation != -1) return 0;
  serve_in_ui_poll();
  unsigned handle = 0;
  // The address itself goes to the callback, which can write -1 through it at a later disconnect.
  const int r =
      ConnectToDDEServer(&handle, service, kDDETopicName, ClientDDECallbackID, conversation);
  if (r != 0) return r;
  *conversation = static_cast<int>(handle);
  return 0;
}

int DeactivateClientID(int* conversation) {
  // Accepting -1 lets callers clean up without checking whether the connect succeeded, as
  // ActivateInstanceServer does after its probe.
  if (!conversation || *conversation == -1) return 0;
  const int r = quiet_disconnect(static_cast<unsigned>(*conversation));
  *conversation = -1;
  return r;
}

int DeactivateAndQuitClientID(int* conversation) {
  if (!conversation || *conversation == -1) return 0;
  ClientDDEExecute(static_cast<unsigned>(*conversation), kDDECommandQuit, 0);
  return DeactivateClientID(conversation);
}

}  // namespace qv
