// VtaPIPC.dll, the companion IPC library: commands between the service and its sibling
// programs on a named channel ("RT"), addressed to receivers by number (1 the listener, 2 the
// service, 4 the user-session monitor).
//
// Transport: one Unix-domain sequenced-packet socket per listening receiver, in the root's
// runtime folder:
//   run/ipc/                 mode 0755, made by the root's own user (or root): the receivers of
//                            root and of that user, "<channel>.<receiver>" ("RT.2")
//   run/ipc/users/           mode 01777 (sticky), made with it: the receivers of every other
//                            user, "<channel>.<receiver>.<uid>.<random tag>"; a name nobody else
//                            can take first (the tag) nor remove (the sticky bit), a socket
//                            counted only when the user it names owns it
// Modes are set on the descriptors (the process's umask is never changed): the folders as made,
// every socket 0600, so only its owner (and root) can connect. A send is one connection per
// receiver that carries one command and waits for the receiver's answer, so VIPC_SendData
// returns 0 only when a receiver's callback has taken the command. The sender goes to the
// receiver in "ipc" and, as root, to each user's receiver of that number in "ipc/users" (at most
// 4 a user, 32 in all, found among the first 4096 entries); a sender of another user only to
// its own. All of them at once: the send ends at the first answer once the command has gone to
// every receiver, else at the time limit (5 s; 2 s when only other users' receivers are
// addressed, so that one that never answers holds the root service up no longer). Both ends check the other's credentials: a receiver takes commands only from
// root and its own user; a sender talks to "ipc" receivers of root and its own user, and to a
// user's receiver only when that user serves it. The folders and the socket files are never
// followed through links and a file that another user owns is never taken over.
// A receiver serves every connected peer at once: an idle or slow peer (given up after 5 s)
// delays no other; the callback runs for one command at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/types.h"

// The record a receive callback is given (offsets fixed by the callers: type at 0, id at 32,
// data length at 40, data pointer at 48).
struct VipcReceivedRecord {
  uint32_t dwCmdType;        //  0 command type (1: a command)
  uint32_t dwSenderPid;      //  4 process id of the sender
  uint32_t dwSenderUid;      //  8 user id of the sender
  uint8_t abReserved12[20];  // 12
  uint32_t dwCmdId;          // 32 command id
  uint32_t dwReserved36;     // 36
  uint32_t dwDataLength;     // 40 bytes of data
  uint32_t dwReserved44;     // 44
  void* pData;               // 48 the data (valid during the callback only), null without data
};
static_assert(offsetof(VipcReceivedRecord, dwCmdId) == 32 && offsetof(VipcReceivedRecord, dwDataLength) == 40 &&
              offsetof(VipcReceivedRecord, pData) == 48);

// Called on the library's receive thread, one command at a time; the result goes back to the
// sender (0 handled or ignored).
typedef int (*VIPC_RECEIVE_CALLBACK)(void* record);

// Size of the caller's command object.
inline constexpr size_t kVipcCommandSize = 64;
// Largest data of one command.
inline constexpr uint32_t kVipcMaxData = 65536;

// Results of VIPC_SendData and VIPC_CmdDataCopy.
inline constexpr DWORD VIPC_OK = 0;
inline constexpr DWORD VIPC_ERR_HANDLE = 0x20000001;       // unknown handle
inline constexpr DWORD VIPC_ERR_COMMAND = 0x20000002;      // not a command made by VIPC_CreateCommand
inline constexpr DWORD VIPC_ERR_NO_RECEIVER = 0x20000003;  // nobody listens as that receiver
inline constexpr DWORD VIPC_ERR_SEND = 0x20000004;         // the transfer failed or timed out
inline constexpr DWORD VIPC_ERR_PEER = 0x20000005;         // the receiver is not a trusted user
inline constexpr DWORD VIPC_ERR_REFUSED = 0x20000006;      // the receiver refused the command
inline constexpr DWORD VIPC_ERR_ARGUMENT = 0x20000007;     // bad receiver, channel or data

// A handle on the channel (0 on failure). A callback makes the handle able to receive once
// VIPC_ReceiveStart names its receiver number; a null callback gives a send-only handle.
WIN32_EXTERN_C WIN32_EXPORT DWORD VIPC_Init(VIPC_RECEIVE_CALLBACK callback, int reserved, const char* channel);
// Starts listening as receiver `receiver` (1-31). Nothing happens when another process already
// listens as that receiver or the handle has no callback (the reason is in the last error).
WIN32_EXTERN_C WIN32_EXPORT void VIPC_ReceiveStart(int receiver, DWORD handle);
// After it the callback is no longer called (a running call is waited for).
WIN32_EXTERN_C WIN32_EXPORT void VIPC_ReceiveStop(DWORD handle);
// Stops receiving, releases the handle and sets it to 0.
WIN32_EXTERN_C WIN32_EXPORT void VIPC_DeInit(DWORD* handle);
WIN32_EXTERN_C WIN32_EXPORT void VIPC_CreateCommand(void* command, DWORD type, DWORD id, DWORD dataSize, DWORD handle);
// Copies the command's data size bytes from data; 0 on success.
WIN32_EXTERN_C WIN32_EXPORT DWORD VIPC_CmdDataCopy(void* command, const void* data, DWORD handle);
// 0 when the receiver's callback took the command, else a VIPC_ERR_ code.
WIN32_EXTERN_C WIN32_EXPORT DWORD VIPC_SendData(void* command, int receiver, DWORD handle);
WIN32_EXTERN_C WIN32_EXPORT void VIPC_FreeCommand(void* command, DWORD handle);
