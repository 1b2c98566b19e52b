// The DDE link between the programs: a program that owns data or setup
// files serves a DDE service (the scaler program under the model name of its
// first active module); the loader connects to it as a client and pokes the
// path of the file to open into the item "File_Name".
//
// The server keeps one conversation at a time, on the topic
// "DDE Data Exchange" only. A text poke of "File_Name" leaves the path in
// client_fname and calls the program's update_server hook (common/qv_prog.h)
// with the item name; "Data_End" calls the same hook; the execute command
// "Quit" calls quit_server. Everything runs on the user-interface thread,
// inside the event poll (the sockets are served by the user-interface layer's
// poll once a server or client is activated).
#pragma once

namespace qv {

inline constexpr char kDDETopicName[] = "DDE Data Exchange";
inline constexpr char kDDEItemFileName[] = "File_Name";
inline constexpr char kDDEItemDataEnd[] = "Data_End";
inline constexpr char kDDEItemSvrSpace[] = "Svr_Space";
inline constexpr char kDDECommandQuit[] = "Quit";

// Time-outs of the client transfers, in milliseconds.
inline constexpr unsigned kDDEPokeTimeout = 20000;
inline constexpr unsigned kDDERequestTimeout = 10000;

inline constexpr int kClientFnameSize = 260;

// The conversation handle shared by the server and the client side; -1 when
// no conversation is open.
extern int dde_conversation;
// The path received through "File_Name" (always terminated). A poked path
// that does not fit (260 bytes or more) is refused and leaves it unchanged:
// a cut path could name another file.
extern char client_fname[kClientFnameSize];

// ---------------------------------------------------------------- server
// Registers the program as the server of `service`: 0 or the run-time's
// negative DDE code (rt_dde.h).
int ActivateServer(const char* service);
int DeactivateServer(const char* service);

// ---------------------------------------------------------------- client
// Connects to `service` when no conversation is open (else does nothing):
// 0 or the run-time's code; a failed attempt leaves no conversation.
int ActivateClient(const char* service);
// Pokes data_size bytes of data as text to the item (time-out 20 s); -1 when
// no conversation is open, else the run-time's result.
int ClientSendData(const char* item, const void* data, unsigned data_size);
// Requests the item's text into buffer (time-out 10 s): the number of bytes
// received or the run-time's code; the text is always terminated within the
// buffer (at most buffer_size - 1 bytes are taken). -1 without conversation.
int ClientGetData(const char* item, char* buffer, unsigned buffer_size);
// Ends the open conversation: 0 when none was open, else the run-time's result.
int DeactivateClient();
// The same, after sending the command "Quit" without waiting for its answer.
int DeactivateAndQuitClient();

// The same on a conversation handle of the caller (-1: none open). The
// handle must stay valid while its conversation is open: a disconnect from
// the server's side marks it -1.
int ActivateClientID(const char* service, int* conversation);
int DeactivateClientID(int* conversation);
int DeactivateAndQuitClientID(int* conversation);

// ---------------------------------------------------------------- callbacks
// (the run-time's DDE callback form, rt_dde.h)
int ServerDDECallback(unsigned handle, char* topicName, char* itemName, int xType, int dataFmt,
                      int dataSize, void* dataPtr, void* callbackData);
int ClientDDECallback(unsigned handle, char* topicName, char* itemName, int xType, int dataFmt,
                      int dataSize, void* dataPtr, void* callbackData);
// callbackData: the caller-owned handle (int*) of ActivateClientID; without
// it the shared handle is compared.
int ClientDDECallbackID(unsigned handle, char* topicName, char* itemName, int xType, int dataFmt,
                        int dataSize, void* dataPtr, void* callbackData);

}  // namespace qv
