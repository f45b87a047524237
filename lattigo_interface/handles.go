package main

import (
	"fmt"
	"strings"
	"sync"
)

// handleEntry is one live object of the table. parent, when set, is the object
// that owns the memory this one points into (a key row, a ciphertext's
// polynomial); holding it here keeps the whole parent alive and reachable for as
// long as the part is.
type handleEntry struct {
	obj    any
	parent any
	refs   int64
}

// handleTable maps 64-bit ids to objects with reference counts. Ids are never
// reused, so a stale id fails cleanly instead of reaching another object.
type handleTable struct {
	mu      sync.Mutex
	next    uint64
	entries map[uint64]*handleEntry
	// recyclers hands the memory of an object back for reuse once its last
	// handle is gone. An object that a part points into loses its recycler:
	// the part may outlive it.
	recyclers map[any]func()
}

var handles = newHandleTable()

func newHandleTable() *handleTable {
	return &handleTable{next: 1, entries: make(map[uint64]*handleEntry), recyclers: make(map[any]func())}
}

// add stores obj with one reference and returns its id (never 0).
func (t *handleTable) add(obj any, parent any) uint64 {
	if obj == nil {
		panic("internal error: storing a nil object as a handle")
	}
	t.mu.Lock()
	defer t.mu.Unlock()
	if parent != nil {
		delete(t.recyclers, parent)
	}
	id := t.next
	t.next++
	t.entries[id] = &handleEntry{obj: obj, parent: parent, refs: 1}
	return id
}

// addRecyclable is add for an object that only this handle reaches, whose
// memory recycle takes back when the handle is released.
func (t *handleTable) addRecyclable(obj any, recycle func()) uint64 {
	id := t.add(obj, nil)
	t.mu.Lock()
	t.recyclers[obj] = recycle
	t.mu.Unlock()
	return id
}

func (t *handleTable) get(id uint64) (any, error) {
	t.mu.Lock()
	defer t.mu.Unlock()
	e, ok := t.entries[id]
	if !ok {
		if id == 0 {
			return nil, fmt.Errorf("null handle")
		}
		return nil, fmt.Errorf("invalid handle %d (released or never issued)", id)
	}
	return e.obj, nil
}

// change applies f to the entry of id under the lock; op names the change in
// the error for an unknown id.
func (t *handleTable) change(op string, id uint64, f func(e *handleEntry)) error {
	t.mu.Lock()
	defer t.mu.Unlock()
	e, ok := t.entries[id]
	if !ok {
		return fmt.Errorf("%s of invalid handle %d", op, id)
	}
	f(e)
	return nil
}

func (t *handleTable) incref(id uint64) error {
	return t.change("incref", id, func(e *handleEntry) { e.refs++ })
}

func (t *handleTable) decref(id uint64) error {
	var recycle func()
	err := t.change("decref", id, func(e *handleEntry) {
		e.refs--
		if e.refs == 0 {
			delete(t.entries, id)
			if r, ok := t.recyclers[e.obj]; ok {
				delete(t.recyclers, e.obj)
				recycle = r
			}
		}
	})
	if recycle != nil {
		recycle()
	}
	return err
}

func (t *handleTable) refCount(id uint64) int64 {
	t.mu.Lock()
	defer t.mu.Unlock()
	if e, ok := t.entries[id]; ok {
		return e.refs
	}
	return 0
}

func (t *handleTable) size() int {
	t.mu.Lock()
	defer t.mu.Unlock()
	return len(t.entries)
}

// kindName names the Go type of an object for error messages.
func kindName(obj any) string {
	return strings.TrimPrefix(strings.TrimPrefix(fmt.Sprintf("%T", obj), "*"), "main.")
}

// getAs fetches handle id and checks that it holds a T; what names the argument
// in the error message.
func getAs[T any](id uint64, what string) (T, error) {
	var zero T
	obj, err := handles.get(id)
	if err != nil {
		return zero, fmt.Errorf("%s: %w", what, err)
	}
	v, ok := obj.(T)
	if !ok {
		return zero, fmt.Errorf("%s: handle %d holds a %s, not a %s", what, id, kindName(obj), kindName(zero))
	}
	return v, nil
}
