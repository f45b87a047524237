package main

/*
#include <stdlib.h>
#include "lattigo_interface_types.h"
*/
import "C"

import (
	"fmt"
	"unsafe"
)

// cHandle names the handle type for Go code that cannot use cgo (the tests).
type cHandle = C.uint64_t

// Status values of the calls that return no object.
const (
	statusOK     = C.int(0)
	statusFailed = C.int(-1)
)

func setLastError(msg string) {
	b := []byte(msg)
	if len(b) == 0 {
		b = []byte("unknown error")
	}
	C.lattigoSetLastError((*C.char)(unsafe.Pointer(&b[0])), C.size_t(len(b)))
}

// recovered turns a panic into an error. A panic must never unwind into C: the
// Go runtime would abort the whole process.
func recovered(r any) error {
	if e, ok := r.(error); ok {
		return fmt.Errorf("internal error: %w", e)
	}
	return fmt.Errorf("internal error: %v", r)
}

// guard executes f for an export: an error or a panic becomes the calling
// thread's last error, prefixed with op, and the export returns fail.
func guard[T any](op string, fail T, f func() (T, error)) (res T) {
	defer func() {
		if r := recover(); r != nil {
			setLastError(op + ": " + recovered(r).Error())
			res = fail
		}
	}()
	v, err := f()
	if err != nil {
		setLastError(op + ": " + err.Error())
		return fail
	}
	return v
}

// run executes f for an export that returns a status.
func run(op string, f func() error) C.int {
	return guard(op, statusFailed, func() (C.int, error) { return statusOK, f() })
}

// newObject executes f for an export that returns a new handle; 0 means failure.
func newObject(op string, f func() (any, error)) C.uint64_t {
	return newPart(op, func() (any, any, error) {
		obj, err := f()
		return obj, nil, err
	})
}

// newPart is newObject for an object that points into parent.
func newPart(op string, f func() (obj any, parent any, err error)) C.uint64_t {
	return guard(op, 0, func() (C.uint64_t, error) {
		obj, parent, err := f()
		if err != nil {
			return 0, err
		}
		return C.uint64_t(handles.add(obj, parent)), nil
	})
}

func unsupported(op string) C.int {
	setLastError(op + ": not supported by this library")
	return statusFailed
}

func unsupportedObject(op string) C.uint64_t {
	setLastError(op + ": not supported by this library")
	return 0
}

//export incref
func incref(h C.uint64_t) C.int {
	return run("incref", func() error { return handles.incref(uint64(h)) })
}

//export decref
func decref(h C.uint64_t) C.int {
	return run("decref", func() error { return handles.decref(uint64(h)) })
}

//export lattigo_handleCount
func lattigo_handleCount() C.int64_t {
	return C.int64_t(handles.size())
}

//export lattigo_refCount
func lattigo_refCount(h C.uint64_t) C.int64_t {
	return C.int64_t(handles.refCount(uint64(h)))
}

// Writes bytes to a caller's sink in pieces small enough for any stream.
func writeOut(write C.lattigoWriteFn, ctx unsafe.Pointer, data []byte) error {
	if write == nil {
		return fmt.Errorf("null write function")
	}
	const chunk = 1 << 26
	for len(data) > 0 {
		n := len(data)
		if n > chunk {
			n = chunk
		}
		// The bytes are Go memory without Go pointers, which C may read during the call.
		if C.lattigoCallWrite(write, ctx, (*C.char)(unsafe.Pointer(&data[0])), C.uint64_t(n)) != 0 {
			return fmt.Errorf("the output stream refused the bytes")
		}
		data = data[n:]
	}
	return nil
}

// goBytes copies length bytes at p (nil allowed when length is 0).
func goBytes(p *C.char, length C.uint64_t) ([]byte, error) {
	if length == 0 {
		return nil, nil
	}
	if p == nil {
		return nil, fmt.Errorf("null data pointer with length %d", uint64(length))
	}
	if uint64(length) > 1<<40 {
		return nil, fmt.Errorf("implausible length %d", uint64(length))
	}
	out := make([]byte, int(length))
	copy(out, unsafe.Slice((*byte)(unsafe.Pointer(p)), int(length)))
	return out, nil
}

func main() {}

// takeLastError returns and forgets the calling thread's last error ("" when
// there is none).
func takeLastError() string {
	p := C.lattigo_lastError()
	if p == nil {
		return ""
	}
	defer C.free(unsafe.Pointer(p))
	return C.GoString(p)
}

// args2 looks up two handle arguments in order and reports the first that fails.
func args2[A, B any](ha C.uint64_t, wa string, hb C.uint64_t, wb string) (a A, b B, err error) {
	if a, err = getAs[A](uint64(ha), wa); err == nil {
		b, err = getAs[B](uint64(hb), wb)
	}
	return
}

// args3 is args2 for three handle arguments.
func args3[A, B, D any](ha C.uint64_t, wa string, hb C.uint64_t, wb string, hd C.uint64_t, wd string) (a A, b B, d D, err error) {
	if a, b, err = args2[A, B](ha, wa, hb, wb); err == nil {
		d, err = getAs[D](uint64(hd), wd)
	}
	return
}
