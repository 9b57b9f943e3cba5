/* The browser handler's plug-in interface: what `lanternfly-host` (or any
 * other host) calls in liblanternfly.so. Plain C, so that a host needs
 * nothing of the plug-in's code.
 *
 * A request is the host's: the plug-in gets it with its input items (a JSON
 * array as UTF-8 text; each item is an object whose optional "userInfo" object
 * holds the message under "message") and completes it exactly once, with the
 * output items (a JSON array as UTF-8 text) or with no items (NULL). The
 * completion may come before lanternfly_begin_request returns (an unusable
 * request) or later, from a thread of the plug-in's. */
#ifndef LANTERNFLY_H
#define LANTERNFLY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LANTERNFLY_INTERFACE_VERSION 1

typedef struct lanternfly_request lanternfly_request;

typedef void (*lanternfly_complete_fn)(lanternfly_request* request, const char* items_json, size_t length);

/* Builds the plug-in's services (once; later calls do nothing). Returns 0 on
 * success; any other value means the plug-in cannot serve this host. */
int lanternfly_load(int interface_version);

/* Begins one request. Returns at once. */
void lanternfly_begin_request(lanternfly_request* request, const char* input_items_json, size_t length,
                              lanternfly_complete_fn complete);

#ifdef __cplusplus
}
#endif

#endif
