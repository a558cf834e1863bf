/* QVLComm: serial ports, the reply parser and CRC-16 for QVL device programs.
 *
 * Ports are Linux ttys or serial gateways. COM<n> is $QVL_PORTS/COM<n> when that entry
 * exists (QVL_PORTS defaults to /etc/qvl/ports; the entry is usually a symlink to
 * /dev/ttyUSB0 or a pseudo-terminal, or a symlink whose target text is "tcp:HOST:PORT"
 * for a gateway that passes raw bytes or "rfc2217:HOST:PORT" for one that speaks Telnet
 * with the COM-PORT option), else /dev/ttyS<n-1>. A port is opened exclusively and set
 * raw. A port that goes away keeps its handle; the next CommFlush or CommWrite opens it
 * again with the same settings once it is back.
 *
 * The library keeps two process-wide values, the last system error (an errno value)
 * and the line-error flags of the most recent flush, write or read; the reply parser
 * keeps one process-wide parse in progress. Call it from one thread at a time.
 * Nothing it returns needs to be freed. */
#ifndef QVL_QVLCOMM_H
#define QVL_QVLCOMM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Line settings that open a port: six signed 32-bit integers, in this order. */
typedef struct CommSettings {
  int32_t port;      /* COM number, 1 and up */
  int32_t baud;      /* any positive rate; rates off the standard list are set exactly */
  int32_t bits;      /* data bits 5 to 8 (low byte) */
  int32_t parity;    /* low byte: 0 none, 1 odd, 2 even, 3 mark, 4 space */
  int32_t stopbits;  /* 1: one stop bit; any other value: two */
  int32_t handshake; /* 1 XON/XOFF both ways; 2 RTS/CTS, DTR held on; else none */
} CommSettings;

/* Communications status, laid out as the Windows COMSTAT record. */
typedef struct CommStatus {
  uint32_t flags;    /* hold bits: COMM_CTS_HOLD when output waits for CTS */
  uint32_t cbInQue;  /* bytes waiting to be read */
  uint32_t cbOutQue; /* bytes waiting to be sent */
} CommStatus;

#define COMM_CTS_HOLD 0x0001u

/* Line-error flags (the Windows CE_ bits), from the driver's error counters. */
#define COMM_CE_RXOVER 0x0001u   /* input buffer overflow */
#define COMM_CE_OVERRUN 0x0002u  /* receiver overrun */
#define COMM_CE_RXPARITY 0x0004u /* parity error */
#define COMM_CE_FRAME 0x0008u    /* framing error */
#define COMM_CE_BREAK 0x0010u    /* break received */
#define COMM_CE_IOE 0x0400u      /* the driver could not be asked: port gone or handle bad */

/* Modem-status bits of CommState. */
#define COMM_MS_CTS_ON 0x0010u
#define COMM_MS_DSR_ON 0x0020u
#define COMM_MS_RING_ON 0x0040u
#define COMM_MS_RLSD_ON 0x0080u

#define COMM_NO_PORT (-1)

/* Result codes. */
#define COMM_OK 0
#define COMM_ERR_STATUS 1003   /* CommWrite: driver status unreadable; nothing written */
#define COMM_ERR_NO_ROOM 1004  /* CommWrite: less free output room than bytes; nothing written */
#define COMM_ERR_WRITE 1005    /* CommWrite: the write failed or timed out */
#define COMM_ERR_READ 1006     /* CommRead: the read (or the query before it) failed */

#define PARSE_VALUE 0          /* DLLParseBuffer: a value was handed out */
#define PARSE_NO_MATCH 32000   /* the data does not match (yet): call again with more */
#define PARSE_BAD_TEMPLATE 32001
#define PARSE_DONE 32002

/* Opens and configures the port. Returns its handle (never 0, 1 or 2), or -1 with the
 * errno in CommLastError: ENOENT missing port, EBUSY already open (here or elsewhere),
 * EINVAL settings the line cannot take (or a malformed gateway link, or settings a
 * gateway did not take); for a gateway also EHOSTUNREACH, ECONNREFUSED, ETIMEDOUT
 * (2 s each for look-up, connection and negotiation) and EPROTONOSUPPORT. */
int32_t CommOpen(const CommSettings *settings);

/* Closes the port; returns -1, the caller's no-port value. */
int32_t CommClose(int32_t handle);

/* Writes count bytes, refusing the whole write (1004) when 1024 minus the bytes in the
 * output queue is less than count. Waits at most 500 ms + 1 ms a byte for the line to
 * take them. *written gets the count sent. A port that went away is opened again
 * first, unless the CommFlush just before tried. Returns 0, 1003, 1004 or 1005. */
int32_t CommWrite(int32_t handle, const void *bytes, uint32_t count, uint32_t *written);

/* Reads what has already arrived, at most size bytes; never waits. *read gets the count
 * (0 when nothing waits). Returns 0 or 1006 (also when the port has gone away). */
int32_t CommRead(int32_t handle, void *buffer, uint32_t size, uint32_t *read);

/* Discards received input; the output side is left alone. A port that went away is
 * opened again here if it is back (the errno of a failed try goes to CommLastError).
 * Returns 0. */
int32_t CommFlush(int32_t handle);

/* Fills *status (may be null) and the modem-status word *modem (may be null). Returns
 * the line-error flags seen by the last flush, write or read and by this query since
 * then, and clears them. COMM_CE_IOE when the port has gone away. */
uint32_t CommState(int32_t handle, CommStatus *status, uint32_t *modem);

/* Sets DTR, then RTS, on when nonzero, else off. Returns 0, or on failure the line-error
 * flags with COMM_CE_IOE added (the errno goes to CommLastError). */
uint32_t CommSetState(int32_t handle, int32_t dtr, int32_t rts);

/* The errno of the last failing call; reset to 0 by this call. */
int32_t CommLastError(void);

/* Linux additions: the poll-based wait a device program uses instead of busy-waiting.
 * CommWaitReadable sleeps until bytes wait, the port reports a condition that the
 * next CommState/CommRead will show (hang-up), or timeoutMs passes (negative: no limit).
 * Returns 1 readable or condition, 0 time-out, -1 failure (errno in CommLastError).
 * CommPortDescriptor gives the port's file descriptor for the caller's own poll set
 * (read-only use: do not read, write or close it), or -1 for an unknown handle. */
int32_t CommWaitReadable(int32_t handle, int32_t timeoutMs);
int32_t CommPortDescriptor(int32_t handle);

/* Template-driven reply parser. Start a parse with *channel = -1; each call hands out
 * one value (NUL-terminated, at most 12 characters: value must hold 13 bytes) and its
 * channel, and returns 0; 32000 = data does not match yet (call again with the whole
 * reply so far), 32001 = template malformed, 32002 = template finished. The template
 * must be writable and unchanged through a parse: backslash pairs inside quoted
 * arguments are rewritten to "\\" (same meaning). A null template, value or channel
 * gives 32001; null data counts as no data. */
int32_t DLLParseBuffer(const uint8_t *data, int32_t length, char *templ, char *value,
                       int16_t *channel);

/* Bytes consumed by step index of the current parse (0 to 99); after 32002 the entry
 * after the last step holds the length given to that call. -1 for an index outside
 * 0 to 99. */
int32_t DLLParseSequence(int32_t index);

/* CRC-16, reflected polynomial 0xA001, no final XOR, over the low 16 bits of count
 * bytes. Start 0xFFFF: CRC-16/MODBUS (send low byte first); start 0: CRC-16/ARC. */
uint32_t GenerateCRC(uint32_t initial, const uint8_t *bytes, uint32_t count);

/* Reads a decimal text (blanks, sign, digits, point, exponent; no number gives 0) into
 * out[0..3] as an IEEE single, least significant byte first, and out[4] = 0. Returns 0. */
int32_t DLLStringToFloat(const char *text, uint8_t *out);

/* Copy 4 bytes unchanged (the same routine under two names). Return 0. */
int32_t DLL_Float2Long(const void *source, void *dest);
int32_t DLL_Long2Float(const void *source, void *dest);

/* The text of a result of the port operations or of DLLParseBuffer, in the manner of
 * strerror: never null, "unknown code" for a code the library does not return. */
const char *CommErrorText(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
