/*
 * The dynamic-information record a device keeps for the library: a length
 * byte n (0..255) followed by n bytes of text, stored as n + 1 bytes through
 * SKF_SaveDynamicInfo under an 8-byte key, the last 8 characters of the
 * device serial (on the soft module the serial is the device name). A record
 * whose length byte is 0 is empty. One slot per key: on the soft module the
 * filling's account record (account + appId) and the communication info
 * share it.
 */
#ifndef KELVO_SAF_TOOL_DYN_INFO_H
#define KELVO_SAF_TOOL_DYN_INFO_H

#include <cstdint>

#include "skf/skf.h"

constexpr uint32_t kDynInfoKeyLen = 8;
constexpr uint32_t kDynInfoTextMax = 255;

struct DynamicInfoRecord {
  uint8_t n;                      /* text bytes that follow */
  char text[kDynInfoTextMax + 1]; /* the n bytes, then a NUL added on reading */
};

/* The key of a serial: its last 8 characters. False when the serial is
 * shorter than 8 characters. */
bool DynamicInfo_key(const char *serial, uint8_t key[kDynInfoKeyLen]);

/* Reads the record stored under `key`. SKF_GetDynamicInfo takes no
 * capacity, so the value is read into a 4096-byte buffer and only the
 * record's n + 1 bytes are taken from it; bytes the device did not write
 * read as zeros. False with the device's code (0x0A000001 for a missing
 * function, and from the soft module for an empty slot). */
bool DynamicInfo_read(void *dl, DEVHANDLE dev, const uint8_t key[kDynInfoKeyLen], DynamicInfoRecord *out);

/* Stores {n, text} (n + 1 bytes) under `key`. False with the device's
 * code. */
bool DynamicInfo_save(void *dl, DEVHANDLE dev, const uint8_t key[kDynInfoKeyLen], const DynamicInfoRecord *record);

#endif
