/*
 * The key-address cache: where the key management service of a device
 * lives, kept from the first lookup after SAF_Initialize to SAF_Finalize.
 */
#ifndef KELVO_SAF_TOOL_QDNS_H
#define KELVO_SAF_TOOL_QDNS_H

/* Empties and frees the cache. */
void freeQdnsMap();

#endif
