/* The command router interface: QVL devices register with the router and execute the
 * command lines that applications send them; applications send command lines to
 * numbered devices and collect one reply per command. Results are 16-bit codes, 0 for
 * success. Every call is safe to make from one thread of a process at a time. */
#ifndef QVL_QVLROUTE_H
#define QVL_QVLROUTE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes besides 0. */
#define QVL_ROUTE_UNREACHABLE 1 /* no router listens on the socket */
#define QVL_ROUTE_BAD_HANDLE 2 /* the handle or device is not open or registered here */
#define QVL_ROUTE_BAD_ARGUMENT 3 /* a null pointer, a zero size, a negative device number */
#define QVL_ROUTE_DEVICE_START 4 /* the device program could not be started or did not register */
#define QVL_ROUTE_DEVICE_LOST 5 /* the device ended while the command was pending */
#define QVL_ROUTE_CONNECTION_LOST 6 /* the connection to the router broke */
#define QVL_ROUTE_ALREADY 7 /* the device number is registered by another process */
#define QVL_ROUTE_UNKNOWN_TOKEN 8 /* no command with that token waits here */
#define QVL_ROUTE_TOO_LONG 9 /* a command or reply longer than the router carries */
#define QVL_ROUTE_CLOSE_REQUESTED 10 /* the router asks the device to close (router stopping) */
#define QVL_ROUTE_NO_REPLY 11 /* the device ended the command without a reply */
#define QVL_ROUTE_UNTRUSTED 12 /* the process on the socket runs as another user (not root): nothing was sent */
#define QVL_ROUTE_QUEUE_FULL 13 /* too many commands wait for the device (256 per client, 1024 in all) */
#define QVL_ROUTE_NO_LINK 14 /* no direct link could be handed to the device (the library routes instead) */
#define QVL_ROUTE_NOT_READY 17 /* GetQVLReply: no reply yet, ask again */

/* Bits of the flags that come with each command. */
#define QVL_FLAG_REPLY_WANTED 0x0001u
#define QVL_FLAG_POLLED_WAITING 0x0002u

/* The longest command line and reply the router carries (the device keeps within its
 * own, smaller limits). */
#define QVL_ROUTE_MAX_TEXT 4000

/* ---- Device side ---- */

/* Registers the calling process as the interpreter of a device. window is the host's
 * opaque handle, passed back in nothing but kept for the record. 0: commands for the
 * device now arrive as messages (QVLNextMessage). */
int16_t RegisterQVLInterpreter(uint32_t window, int16_t device);

/* Ends the registration; the router fails commands still queued for the device. */
int16_t UnRegisterQVLInterpreter(int16_t device);

/* Copies the command named by token into buffer (NUL-terminated, cut to size - 1). */
int16_t GetQVLCommandToExecute(uint32_t token, char *buffer, uint16_t size);

/* Sends the reply of the command named by token; reply NUL-terminated. */
int16_t ReplyToQVLCommand(uint32_t token, const char *reply);

/* Linux addition: ReplyToQVLCommand that also sends the command's outcome code
 * (0..32767, what REPORT would answer right after the command); a negative outcome
 * sends the reply without one. */
int16_t ReplyToQVLCommandOutcome(uint32_t token, const char *reply, int16_t outcome);

/* Ends the command named by token; once per token, after the reply. */
int16_t AckQVLCommand(uint32_t token, int32_t reserved);

/* Linux addition: the descriptor that becomes readable when a message may wait. The
 * router may hand over several commands at once, and those already taken from the
 * connection do not make it readable again: after each wake-up, call QVLNextMessage
 * until it gives QVL_ROUTE_NOT_READY. */
int QVLInterpreterDescriptor(int16_t device);

/* Linux addition, the QVL_COMMAND_WAITING message: 0 with the flags and token of the
 * next command; QVL_ROUTE_NOT_READY when none waits (never blocks);
 * QVL_ROUTE_CLOSE_REQUESTED when the router asks the device to close;
 * QVL_ROUTE_CONNECTION_LOST when the router went away. */
int16_t QVLNextMessage(int16_t device, uint16_t *flags, uint32_t *token);

/* Free-running 32-bit millisecond count (monotonic). */
uint32_t GetQVLMillisecondCount(void);

/* ---- Client side ---- */

/* Connects to the router (socket from QVL_ROUTER, or the per-user default). Only a
 * router of the same user or of root is spoken to (QVL_ROUTE_UNTRUSTED otherwise). */
int16_t OpenQVLInterface(uint16_t *handle);

/* Queues a command line for a device; reply_wanted 0 or 1. The router starts the
 * device program when the device is not running. */
int16_t SendQVLCommand(uint16_t handle, int16_t device, const char *command, int16_t reply_wanted);

/* Takes the oldest reply that has arrived, never waiting: 0 with the device number and
 * the reply (cut to size - 1); QVL_ROUTE_NOT_READY when none has arrived; a router code
 * when the command failed in the router (the device could not start or was lost). */
int16_t GetQVLReply(uint16_t handle, int16_t *device, char *buffer, uint16_t size, int32_t reserved);

/* Linux addition: GetQVLReply that also gives the command's outcome as the device
 * reported it with the reply: *outcome = 0..32767, or -1 when the reply carried none
 * (the router failed the command, the device does not send outcomes, or no reply was
 * taken). */
int16_t GetQVLReplyOutcome(uint16_t handle, int16_t *device, char *buffer, uint16_t size, int16_t *outcome);

/* Drops the replies still expected or waiting from a device (the commands still run). */
int16_t AbortQVLReply(uint16_t handle, int16_t device);

/* Closes the connection; replies still expected are lost. */
int16_t CloseQVLInterface(uint16_t handle);

/* Linux addition: waits up to timeout_ms (-1: without end) for a reply to arrive;
 * 0 when one waits, QVL_ROUTE_NOT_READY on time-out, another code on failure. */
int16_t WaitQVLReply(uint16_t handle, int32_t timeout_ms);

/* ---- Both sides ---- */

/* The text of a router result code above, in the manner of strerror: never null,
 * "unknown code" for a code the router does not have. */
const char *QVLRouteText(int16_t code);

/* The text of a device's command outcome (what REPORT answers), "unknown code" for a
 * code no command records. */
const char *QVLOutcomeText(int16_t code);

/* Fills buffer (size 260 by convention) with the full path of QVL.INI: QVL_INI when
 * set, else the router's (asked over its socket), else the per-user default. */
int16_t GetQVLINIPath(char *buffer, uint16_t size);

#ifdef __cplusplus
}
#endif

#endif
