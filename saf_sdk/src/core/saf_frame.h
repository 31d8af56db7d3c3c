/*
 * The frame's state as the other parts of the library see it.
 */
#ifndef KELVO_SAF_CORE_SAF_FRAME_H
#define KELVO_SAF_CORE_SAF_FRAME_H

/* From the point where SAF_Initialize has its configuration, libcurl, the
 * log and the store (before it opens the device) until SAF_Finalize. */
bool Saf_isInitialized();

/* The gate of the exports that use the device context or send a request:
 * uninitialised, medium 0 would take the hardware branch and lock a mutex
 * that does not exist. False with 0x0A00000C when not initialised. Called
 * before the argument checks. */
bool Saf_requireInit();

#endif
