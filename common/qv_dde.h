// The DDE link between the programs: a program that owns data or setup
// files serves a DDE service (the scaler program under the model name of its
// first active module); the loader connects to it as a client and pokes the
// path of the file to open into the item "File_Name".
//
// The server serves every conversation that connected until it ends (peers
// that connect together are all served), on the topic "DDE Data Exchange"
// only; dde_conversation names the latest. A text poke of "File_Name" leaves the path in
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

// ---------------------------------------------------------------- one program per user
// A program of the suite runs once per user, and is known from its first
// moment: before it shows any panel or popup it serves a service named after
// its program word ("TRV", "GRT": qv_app_str), besides the service of its
// model that it serves once that is known. The loader asks this service too,
// so a file goes to the running program whatever it shows or simulates.
inline constexpr int kInstanceOwn = 0;      // this program is the instance
inline constexpr int kInstanceRunning = 1;  // another one of this user runs
// The service name of a program's instance (its program word), "" for a
// number outside the program table.
const char* InstanceServiceName(int app_type);
// Serves the instance service: kInstanceOwn, kInstanceRunning (a live
// instance holds it: it answered, or it is too busy to answer within the
// connect time-out), or a negative DDE code when the service cannot be had
// (the program then runs without it).
int ActivateInstanceServer(int app_type);
// Ends the instance service (0 also when none was served).
int DeactivateInstanceServer();
bool InstanceServerActive();
// Hands `path` to the running instance of a program ("File_Name" poke on a
// conversation of its own), waiting up to wait_s seconds for an instance
// that is too busy to answer: 0 or the DDE code.
int HandToRunningInstance(int app_type, const char* path, double wait_s);

// A second start of a program while its instance runs: hands `path` (a file
// named on the command line, made absolute; null or empty: none) to the
// running one, or, without a file, says that the program runs already (on
// standard error, and in a popup unless `quiet`). `program` names it ("trv").
// Returns the exit status: 0, or 1 when the hand-over failed (said too).
int second_start(int app_type, const char* program, const char* path, bool quiet);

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
