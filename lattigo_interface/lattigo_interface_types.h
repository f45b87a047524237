#ifndef LATTIGO_INTERFACE_TYPES_H
#define LATTIGO_INTERFACE_TYPES_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives serialised bytes from a marshal call, in order; returns 0 on success.
typedef int (*lattigoWriteFn)(void* context, const char* bytes, uint64_t length);

// Returns the message of the calling thread's last failure, or NULL when there is
// none, and forgets it. The caller frees the string with free().
char* lattigo_lastError(void);

void lattigoSetLastError(const char* message, size_t length);
int lattigoCallWrite(lattigoWriteFn write, void* context, const char* bytes, uint64_t length);

#ifdef __cplusplus
}
#endif
#endif
