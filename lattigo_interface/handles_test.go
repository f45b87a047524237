package main

import (
	"runtime"
	"strings"
	"sync"
	"testing"
)

func TestHandleTableCountsAndReleases(t *testing.T) {
	tab := newHandleTable()
	a := tab.add("a", nil)
	b := tab.add("b", nil)
	if a == 0 || b == 0 || a == b {
		t.Fatalf("ids %d, %d: want distinct nonzero", a, b)
	}
	if err := tab.incref(a); err != nil {
		t.Fatal(err)
	}
	if got := tab.refCount(a); got != 2 {
		t.Fatalf("refcount %d, want 2", got)
	}
	tab.decref(a)
	if _, err := tab.get(a); err != nil {
		t.Fatalf("object released while a reference remains: %v", err)
	}
	tab.decref(a)
	if _, err := tab.get(a); err == nil {
		t.Fatal("object still reachable after its last reference was dropped")
	}
	// Released ids are never issued again, and 0 is never valid.
	if c := tab.add("c", nil); c == a {
		t.Fatal("released id reused")
	}
	for _, id := range []uint64{0, a, 999} {
		if err := tab.incref(id); err == nil {
			t.Errorf("incref(%d) accepted", id)
		}
		if err := tab.decref(id); err == nil {
			t.Errorf("decref(%d) accepted", id)
		}
	}
	if _, err := tab.get(b); err != nil {
		t.Fatal(err)
	}
}

func TestHandleTableConcurrentRefs(t *testing.T) {
	tab := newHandleTable()
	id := tab.add(42, nil)
	var wg sync.WaitGroup
	for w := 0; w < 8; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := 0; i < 10000; i++ {
				tab.incref(id)
				tab.add(i, nil)
				tab.decref(id)
			}
		}()
	}
	wg.Wait()
	if got := tab.refCount(id); got != 1 {
		t.Fatalf("refcount %d after balanced increfs and decrefs, want 1", got)
	}
}

func TestGetAsNamesKinds(t *testing.T) {
	id := handles.add(&KeyGenerator{}, nil)
	defer handles.decref(id)
	_, err := getAs[*Params](id, "parameters")
	if err == nil || !strings.Contains(err.Error(), "KeyGenerator") || !strings.Contains(err.Error(), "Params") {
		t.Fatalf("error %v should name both kinds", err)
	}
	if _, err := getAs[*KeyGenerator](id, "key generator"); err != nil {
		t.Fatal(err)
	}
}

func TestGlueTurnsPanicsAndErrorsIntoStatus(t *testing.T) {
	runtime.LockOSThread()
	defer runtime.UnlockOSThread()
	if rc := run("op", func() error { panic("boom") }); rc != statusFailed {
		t.Fatalf("status %d after a panic", rc)
	}
	if msg := takeLastError(); msg != "op: internal error: boom" {
		t.Fatalf("message %q", msg)
	}
	if msg := takeLastError(); msg != "" {
		t.Fatalf("error not forgotten after it was taken: %q", msg)
	}
	if h := newObject("make", func() (any, error) { var m map[int]int; m[1] = 1; return nil, nil }); h != 0 {
		t.Fatalf("handle %d after a panic", h)
	}
	if msg := takeLastError(); !strings.HasPrefix(msg, "make: internal error:") {
		t.Fatalf("message %q", msg)
	}
	// Errors of other threads are not seen here.
	done := make(chan struct{})
	go func() {
		runtime.LockOSThread()
		run("other", func() error { panic("elsewhere") })
		close(done)
	}()
	<-done
	if msg := takeLastError(); msg != "" {
		t.Fatalf("saw another thread's error %q", msg)
	}
}

func TestPartKeepsParentAlive(t *testing.T) {
	parent := &[]int{1, 2}
	id := handles.add(&(*parent)[0], parent)
	defer handles.decref(id)
	handles.mu.Lock()
	p := handles.entries[id].parent
	handles.mu.Unlock()
	if p != parent {
		t.Fatal("part does not hold its parent")
	}
}
