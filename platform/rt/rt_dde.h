// The run-time DDE library: servers registered under a service name with a
// callback, client conversations on a topic, pokes, requests and execute
// commands with time-outs in milliseconds.
//
// It stands on Unix-domain stream sockets, one per service, in a folder that
// only the user can open:
//   $XDG_RUNTIME_DIR/qv-dde/      (mode 0700, owned by the user)
//   $HOME/.qv-dde/                when XDG_RUNTIME_DIR is unset or unusable
//                                 (the user's own home: nobody else can make
//                                 the folder there first).
// A folder that belongs to another user or that others may open is refused.
// Service names compare without regard to case, as DDE names do: the socket
// is named after the lower-cased service name ("TRV-400" -> "trv-400.sock").
// A socket left behind by a server that crashed is recognised (nobody
// answers on it) and replaced when a new server registers the name; a
// service that a live server holds cannot be registered a second time.
//
// Both sides accept a peer only when it runs as the same user (SO_PEERCRED);
// frames above a fixed size are refused and end the conversation.
//
// A server never waits on a peer: answers go out without blocking and wait
// in a queue of their conversation while the peer does not read (a peer that
// lets too much pile up is disconnected). A connection that has not sent its
// connect frame within five seconds is closed; such connections do not count
// against the limit of kDDEMaxConversations conversations. At the process's
// descriptor limit a waiting peer is accepted on a reserved descriptor and
// turned away, so the listening socket never keeps the poll spinning.
//
// Threads: everything runs on one thread, the user-interface thread. A
// server's callback runs where its socket is served: inside the poll of the
// user-interface layer once a registrar is installed (SetDDEPollRegistrar),
// inside ProcessDDEEvents, and while this program waits for an answer of a
// client transaction of its own (a program may talk to itself). A client
// call never waits longer than its time-out: a dead server gives an error at
// once, a hung one kDDE_TimeOut when the time-out has passed. The waits
// follow Timer(), so under the fake clock a time-out passes without waiting.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace qv {

// Transaction types passed to the callbacks.
inline constexpr int DDE_CONNECT = 1;
inline constexpr int DDE_DISCONNECT = 2;
inline constexpr int DDE_DATAREADY = 3;    // a client poked data (server side)
inline constexpr int DDE_REQUESTDATA = 4;  // a client asks for an item's data (server side)
inline constexpr int DDE_ADVISELOOP = 5;
inline constexpr int DDE_ADVISESTOP = 6;
inline constexpr int DDE_EXECUTE = 7;  // a client sent a command (server side)

// Data format: text (the clipboard text format).
inline constexpr int CF_TEXT = 1;

// Callback of a server or a client conversation. For DDE_DATAREADY dataPtr
// holds dataSize bytes followed by one extra zero byte; for DDE_EXECUTE it
// holds the command text (dataSize its length). topicName and itemName are
// never null (empty when there is none). Returns 1 to accept, 0 to refuse.
using ddeFuncPtr = int (*)(unsigned handle, char* topicName, char* itemName, int xType, int dataFmt,
                           int dataSize, void* dataPtr, void* callbackData);

// Error codes (negative); 0 is success.
inline constexpr int kDDE_NoError = 0;
inline constexpr int kDDE_UnableToRegisterService = -1;  // served already, or no socket
inline constexpr int kDDE_ServiceNotRegistered = -2;
inline constexpr int kDDE_ConnectionFailed = -3;   // no server of that service runs
inline constexpr int kDDE_ConnectionRefused = -4;  // the server refused the conversation
inline constexpr int kDDE_InvalidConversation = -5;
inline constexpr int kDDE_TimeOut = -6;
inline constexpr int kDDE_TransactionRefused = -7;  // the other side refused it
inline constexpr int kDDE_LinkClosed = -8;          // the other side ended the conversation
inline constexpr int kDDE_InvalidParameter = -9;
inline constexpr int kDDE_DataTooLarge = -10;
inline constexpr int kDDE_BufferTooSmall = -11;  // the data were cut to the buffer
inline constexpr int kDDE_OutOfMemory = -12;
inline constexpr int kDDE_ProtocolError = -13;
inline constexpr int kDDE_InsecureFolder = -14;  // socket folder not private to the user
inline constexpr int kDDE_PeerNotTrusted = -15;  // the other side runs as another user
inline constexpr int kDDE_NotInTransaction = -16;
inline constexpr int kDDE_SystemError = -17;
inline constexpr int kDDE_NameTooLong = -18;
inline constexpr int kDDE_LastError = -18;

// Text and symbolic name of every code (unknown codes too); never null.
const char* GetDDEErrorString(int code);
const char* GetDDEErrorName(int code);

// Limits: service, topic and item names up to 255 bytes (a service name up
// to 64, so that its socket path fits), the data of one transfer up to
// kDDEMaxData bytes. A frame that would carry more is refused.
inline constexpr size_t kDDEMaxName = 255;
inline constexpr size_t kDDEMaxServiceName = 64;
inline constexpr size_t kDDEMaxData = 64 * 1024;
// Conversations one server keeps at a time; further peers are turned away.
inline constexpr int kDDEMaxConversations = 32;

// ---------------------------------------------------------------- servers
// Registers this program as the server of `service`. 0, kDDE_InvalidParameter,
// kDDE_NameTooLong, kDDE_InsecureFolder or kDDE_UnableToRegisterService
// (a live server holds the name, in this program or another one).
int RegisterDDEServer(const char* service, ddeFuncPtr callback, void* callbackData);
// Ends every conversation of the service (its callback sees DDE_DISCONNECT
// for each), removes its socket and forgets it. 0 or kDDE_ServiceNotRegistered.
int UnregisterDDEServer(const char* service);
// Inside the callback of a DDE_REQUESTDATA: the data that answer the
// request. Returns dataSize, kDDE_NotInTransaction outside such a callback,
// kDDE_DataTooLarge. The time-out is not used (the answer is sent when the
// callback returns).
int ServerDDEWrite(unsigned handle, const char* item, int dataFmt, const void* data,
                   unsigned dataSize, unsigned timeout_ms);

// ---------------------------------------------------------------- clients
// Connects to `service` on `topic`; the conversation handle goes to *handle.
// The callback sees DDE_DISCONNECT when the server ends the conversation.
// Waits at most the connect time-out (GetDDEConnectTimeout).
int ConnectToDDEServer(unsigned* handle, const char* service, const char* topic,
                       ddeFuncPtr callback, void* callbackData);
// Ends a client conversation. 0 or kDDE_InvalidConversation.
int DisconnectFromDDEServer(unsigned handle);
// Pokes data to an item. 0 when the server accepted them, else a code.
int ClientDDEWrite(unsigned handle, const char* item, int dataFmt, const void* data,
                   unsigned dataSize, unsigned timeout_ms);
// Requests an item's data into buffer: the number of bytes received, or a
// code (kDDE_BufferTooSmall with the first bufferSize bytes copied). A
// request always waits for its answer: a time-out of 0 stands for
// kDDEDefaultRequestTimeout.
inline constexpr unsigned kDDEDefaultRequestTimeout = 10000;
int ClientDDERead(unsigned handle, const char* item, int dataFmt, void* buffer, unsigned bufferSize,
                  unsigned timeout_ms);
// Sends a command. With a time-out of 0 the command is sent without waiting
// for the server's answer (0 once it is sent).
int ClientDDEExecute(unsigned handle, const char* command, unsigned timeout_ms);

// Time-out of ConnectToDDEServer in milliseconds (default 5000).
void SetDDEConnectTimeout(unsigned timeout_ms);
unsigned GetDDEConnectTimeout();

// ---------------------------------------------------------------- serving
// The poll that serves the library's sockets. `watch` is called for every
// socket the library opens and must arrange that ServeDDEDescriptor(fd) runs
// on the user-interface thread when the socket is readable; it returns an id
// that `unwatch` receives when the socket is closed. `watch_write` (may be
// empty) is called while a conversation has answers waiting for its peer: it
// must arrange that ServeDDEDescriptor(fd) runs when the socket is writable,
// and its id goes to `unwatch` once the queue is empty. Without it queued
// answers go out whenever the socket is served. Installing a registrar
// watches the sockets already open; empty functions remove it.
using DDEWatchFunction = std::function<int(int fd)>;
using DDEUnwatchFunction = std::function<void(int id)>;
void SetDDEPollRegistrar(DDEWatchFunction watch, DDEUnwatchFunction unwatch,
                         DDEWatchFunction watch_write = {});
bool DDEPollRegistrarInstalled();
// Serves one readable socket of the library (accept, transactions,
// disconnects). Unknown descriptors are ignored.
void ServeDDEDescriptor(int fd);
// Waits up to timeout_s seconds (0: not at all) for any socket of the library
// and serves what is ready. Returns the number of sockets served.
int ProcessDDEEvents(double timeout_s);

// ---------------------------------------------------------------- folder
// The folder of the sockets (created when missing, checked). 0 or a code.
int GetDDESocketFolder(char* buffer, size_t buffer_size);
// The socket path of a service (the folder is created when missing).
int GetDDESocketPath(const char* service, char* buffer, size_t buffer_size);

// ---------------------------------------------------------------- locks
// A lock of this user named like a service (its file lies in the socket
// folder beside the sockets, as "<name>.start", and meets no service's
// files): held by one process at a time, e.g. by a loader from a failed
// connect until the program it started answers. The file is opened without
// following a link and without blocking, and used only when it is a regular
// file of this user. Waits up to timeout_s seconds (following Timer; 0: not
// at all). Returns a descriptor (>= 0) that holds the lock until
// UnlockDDEName closes it or the process ends, or kDDE_TimeOut,
// kDDE_InsecureFolder (the folder is not private, or the file is not a
// regular file of this user), kDDE_InvalidParameter, kDDE_NameTooLong,
// kDDE_SystemError. The descriptor is not inherited by programs started.
int LockDDEName(const char* name, double timeout_s);
void UnlockDDEName(int fd);

// Test seam: how the uid of the peer of a connected socket is found
// (default: SO_PEERCRED). `server_side` tells which side asks. Returns 0 with
// *uid set, or -1. Null restores the default.
using DDEPeerUidFunction = int (*)(int fd, bool server_side, uid_t* uid);
void SetDDEPeerUidFunction(DDEPeerUidFunction fn);

}  // namespace qv
