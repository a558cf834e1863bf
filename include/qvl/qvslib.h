/* The setup library: named sets of channel definitions (setups) kept in setup files,
 * loaded into QVL devices as DEFINE commands and saved from their SHOW replies, with a
 * table of loaded setups that every process of the same user shares, locks, a
 * partitioning mode, and monitor channels allocated on devices on request.
 * Results are 16-bit codes (0 or the codes below); names are setup names, compared
 * without regard to case. Memory blocks the library hands out are freed with
 * QVSFreeMemory and nothing else. */
#ifndef QVL_QVSLIB_H
#define QVL_QVSLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
/* One channel of a setup (34 bytes). */
typedef struct SetupChannel {
  int16_t device;   /* device number */
  int16_t channel;  /* module × 100 + channel */
  char kind;        /* A B I M N O R T U V; N: monitor channel the library allocates,
                       U: kept in the setup but never defined on the device */
  char name[13];    /* at most 12 characters, zero-terminated */
  char units[14];   /* at most 12 characters, zero-terminated */
  int16_t enabled;  /* 1 when the channel's E attribute is 1 */
} SetupChannel;

/* One loaded setup, as QVSGetLoadedSetupList lists it (354 bytes). */
typedef struct LoadedSetupInfo {
  char name[13];
  char description[81];
  char fileSpec[260];
} LoadedSetupInfo;

#pragma pack(pop)

/* One lock held on a loaded setup, as QVSGetLockList lists it (24 bytes). */
typedef struct SetupLockInfo {
  int32_t holder;  /* process id of the process that took the lock */
  int16_t lockId;  /* 1 to 9 */
  int16_t state;   /* 1 locked, 2 the holder allows configuring, 3 reconfigured meanwhile */
  int16_t alive;   /* 1 while that process runs, 0 once it has ended */
  char name[14];   /* the setup's name, at most 12 characters, zero-terminated */
} SetupLockInfo;

/* Result codes. */
#define QVS_NO_REPLY_IN_TIME 29   /* a device did not answer within 5000 ms */
#define QVS_PARTITIONING 50       /* partitioning mode is on (or already on) */
#define QVS_CONFIGURING 51        /* the setup is being configured / configuring already allowed */
#define QVS_LOCKED 52             /* a lock forbids it */
#define QVS_FILE_ERROR 53         /* the setup file cannot be opened, read or positioned */
#define QVS_NO_MEMORY 55          /* memory could not be had (or no channel list in this process) */
#define QVS_DEVICE_ERROR 56       /* a device still reported an error after five DEFINE attempts */
#define QVS_ALREADY_LOADED 57     /* success: the setup was already loaded */
#define QVS_LOADED 58             /* success: the setup was loaded */
#define QVS_UNKNOWN_SETUP 59      /* no setup of that name (adding: the name is taken) */
#define QVS_FILE_EXISTS 61        /* the file to create exists */
#define QVS_CANNOT_CREATE 62      /* the file cannot be created */
#define QVS_WRITE_ERROR 63        /* a line was not written whole */
#define QVS_NO_SHOW_REPLY 64      /* no reply to SHOW */
#define QVS_NOT_PARTITIONING 65   /* partitioning mode is off */
#define QVS_UNKNOWN_OPERATION 66  /* unknown mode or operation */
#define QVS_NOT_CONFIGURING 67    /* the setup is not being configured / the lock does not allow it */
#define QVS_NOT_IN_SETUP 68       /* the channel is not in the setup */
#define QVS_ALREADY_IN_SETUP 69   /* the channel is already in the setup */
#define QVS_NO_ROOM 70            /* no free row, or no free lock id */
#define QVS_NOT_HELD 71           /* the lock id is not held */
#define QVS_REREAD 72             /* information: channel list re-read / setup modified since saved */
#define QVS_BUFFER_TOO_SMALL 75   /* the buffer cannot hold the file spec */
#define QVS_NO_MONITOR_ROOM 76    /* the device has no room for another monitor module */

/* Operations of QVSModifyLoadedSetupList and QVSModifySetupSummary. */
#define QVS_ADD 3
#define QVS_REMOVE 4
#define QVS_REPLACE 5

/* Loads a setup file (its base name, at most 12 characters, is the setup's name, copied
 * to name, which has room for 13 bytes). for_configuring ≠ 0 opens it for configuring.
 * 58 loaded, 57 already loaded, or an error code. */
int16_t QVSLoadSetup(const char *file_spec, char *name, int16_t for_configuring);

/* Saves a loaded setup: mode 1 creates file_spec (61 when it exists), mode 2 appends to
 * an existing file. The definitions are the devices' SHOW replies. */
int16_t QVSSaveSetup(const char *name, const char *file_spec, int16_t mode);

/* Copies "6.00" into buffer (cut to size - 1) when buffer is not null; returns 6. */
int32_t QVSLibVersion(char *buffer, int16_t size);

/* The setups in use, one LoadedSetupInfo each, and their number in count; null with
 * count 0 when none is in use, null with count 55 when memory is short. */
void *QVSGetLoadedSetupList(int16_t *count);

/* A setup's channels (SetupChannel each, in order) and their number in count; null with
 * count 59 (unknown), 0 (no channels) or 55 (memory). */
void *QVSGetSetupSummary(const char *name, int16_t *count);

/* Frees a block that QVSGetLoadedSetupList or QVSGetSetupSummary returned. */
void QVSFreeMemory(void *block);

int16_t QVSGetSetupDescription(const char *name, char *buffer, int16_t size);
/* Only while the setup is configured (67 otherwise); cut to 80 characters. */
int16_t QVSModifySetupDescription(const char *name, const char *description);
/* 75 when size cannot hold the path; 72 when the setup was modified since saved. */
int16_t QVSGetSetupFileSpec(const char *name, char *buffer, int16_t size);

/* Loads (not for configuring) and takes the first free lock id 1 to 9: 58 or an error. */
int16_t QVSLoadAndLockSetup(const char *file_spec, char *name, int16_t *lock_id);
int16_t QVSUnlockSetup(const char *name, int16_t lock_id);
int16_t QVSEnableConfiguring(const char *name, int16_t lock_id);
/* 72 when the setup was reconfigured meanwhile and its channel list has been re-read. */
int16_t QVSDisableConfiguring(const char *name, int16_t lock_id);
int16_t QVSFinishedConfiguring(const char *name);

int16_t QVSRequestPartitioningMode(void);
int16_t QVSReleasePartitioningMode(void);

/* Partitioning mode only: QVS_ADD an empty setup, QVS_REMOVE (unload) a setup. */
int16_t QVSModifyLoadedSetupList(const char *name, int16_t operation);
/* QVS_ADD / QVS_REMOVE a channel (partitioning mode), QVS_REPLACE one (configuring). */
int16_t QVSModifySetupSummary(const char *name, const SetupChannel *entry, int16_t operation);

/* Allocates a monitor channel on entry->device, writes its number into entry->channel
 * and adds the entry to the setup. The caller gives kind N, a name unique on the
 * device, and units. */
int16_t QVSRequestMonitorChannel(const char *name, SetupChannel *entry);
/* Releases the entry's monitor channel on its device and removes it from the setup. */
int16_t QVSReleaseMonitorChannel(const char *name, const SetupChannel *entry);

/* Every lock held on a loaded setup, in table and lock-id order, with its holder; their
 * number in count. Null with count 0 when no lock is held, null with count 55 when
 * memory is short. A lock stays held when its holder ends without unlocking. */
void *QVSGetLockList(int16_t *count);
/* Frees the locks whose holder process has ended, on the named setup, or on every
 * setup when name is null or empty; their number goes to freed (when not null).
 * 0, or 59 for an unknown name. */
int16_t QVSUnlockDeadHolders(const char *name, int16_t *freed);

/* The text of a result of these calls, in the manner of strerror: the library's own
 * codes above, and the router's and the devices' codes it passes on; never null,
 * "unknown code" for any other. */
const char *QVSErrorText(int16_t code);

#ifdef __cplusplus
}
#endif

#endif
