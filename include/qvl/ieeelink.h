/* Ieeelink: GPIB (IEEE-488) operations for device programs.
 *
 * Each call goes to the driver daemon tkgpibd (its Unix socket is $QVL_GPIB_DRIVER, by
 * default /run/qvl/tkgpib.sock; only a daemon of this user or root is used) or, when the
 * daemon is missing or finds no card, to the vendor's board library ($QVL_GPIB32, an
 * absolute path that only root or this user can change, with the Windows library's
 * names or the Linux GPIB library's; by default libgpib32sim.so beside this library).
 * Counts and results are 16-bit; a transfer moves at most 4100 bytes per call, and a
 * negative count moves nothing. State is per process. */
#ifndef QVL_IEEELINK_H
#define QVL_IEEELINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a slot: 0 to 9, or 0x7FFF when no slot is free or neither back end works. */
int16_t GPIBOpen(void);
/* 1 when the slot was open and is now closed, else 0. */
int16_t GPIBClose(int16_t slot);

/* Arbitration among the users of one process (it does not stop a transfer).
 * GPIBRequest: 1 when the bus was free and is now the caller's; else 0 and the bus is
 * marked wanted. A slot outside 0 to 9 gives 0 and changes nothing.
 * GPIBRelease: 1 when the bus was taken and is now free, 0 when it was free.
 * GPIBIsBusy: 1 unless the bus is free. GPIBIsWanted: 1 when somebody asked for it. */
int16_t GPIBRequest(int16_t slot);
int16_t GPIBRelease(void);
int16_t GPIBIsBusy(void);
int16_t GPIBIsWanted(void);

/* Command bytes with ATN; bytes 0x80 to 0x93 are special command bytes (IFC, REN, parallel
 * poll, EOS, time-out, EOI, standby, pause). Result: bytes consumed, -1 when the driver
 * call failed (also for a null buffer with a positive count). */
int16_t GPIBWriteCom(const uint8_t *bytes, int16_t count);
/* One command byte: 1 when it was sent, else 0. */
int16_t GPIBSendCom(uint8_t byte);
/* Up to count status bytes (zeros after the eighth): result the number delivered. */
int16_t GPIBReadCom(uint8_t *buffer, int16_t count);
/* Data bytes: result the number sent, or -1 when the driver call failed. */
int16_t GPIBWriteDat(const uint8_t *bytes, int16_t count);
/* Data bytes, ending early on EOI, on the EOS character when EOS is on, or at a time-out:
 * result the number received, or -1 when the driver call failed. A count of 0 or below
 * reads nothing and leaves the bus addressing as it is (status 0). */
int16_t GPIBReadDat(uint8_t *buffer, int16_t count);
/* The status code of the last transfer (0 done, 4 no listener, 5 EOI, 6 EOS, 7 and 9
 * time-outs, 255 card absent, ...), or 12 when it cannot be had. */
int16_t GPIBCompCode(void);

/* Returns the major version, 5; copies "5.01" into buffer when it is not null, cut to
 * size - 1 characters and ended with a zero byte (nothing when size is below 1). */
int16_t IeeelinkVersion(char *buffer, int16_t size);

/* The text of a status code of GPIBCompCode, in the manner of strerror: never null,
 * "unknown code" for a code the library does not give. */
const char *GPIBStatusText(int16_t code);

#ifdef __cplusplus
}
#endif

#endif
