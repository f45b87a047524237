// The message of the last failed call, kept per C thread: callers on other
// threads can neither see nor overwrite it.
#include <stdlib.h>
#include <string.h>

#include "lattigo_interface_types.h"

static __thread char* lastError = NULL;

void lattigoSetLastError(const char* message, size_t length) {
  free(lastError);
  lastError = (char*)malloc(length + 1);
  if (lastError != NULL) {
    memcpy(lastError, message, length);
    lastError[length] = '\0';
  }
}

char* lattigo_lastError(void) {
  char* message = lastError;
  lastError = NULL;
  return message;
}

int lattigoCallWrite(lattigoWriteFn write, void* context, const char* bytes, uint64_t length) {
  return write(context, bytes, length);
}
