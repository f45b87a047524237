package main

/*
#include <stdint.h>
*/
import "C"

import (
	"fmt"
	"os"
	"runtime"
	"runtime/debug"
	"runtime/metrics"
	"runtime/pprof"
	"sync"

	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// boundedGCPercent is the collector's growth target for this library. Keys,
// bootstrapping and large products make garbage by the gigabyte: with the
// default target of 100 the heap grows to twice its live objects before a
// collection, which doubled the peak of a bootstrapped network (15.1 GB against
// 9.4 GB at 25) at the same speed.
const boundedGCPercent = 25

// boundMemory sets the collector's growth target and a soft limit of limit bytes
// (none when limit <= 0) on everything the Go runtime holds, near which it
// collects at any cost rather than grow. A variable GOGC or GOMEMLIMIT in the
// environment is the user's own choice and wins (the library refuses a value
// that the runtime cannot read before it starts the runtime); an empty one
// counts as unset. It returns the target and limit in force afterwards
// (math.MaxInt64: no limit).
func boundMemory(limit int64) (gcPercent int, memoryLimit int64) {
	if os.Getenv("GOGC") != "" {
		gcPercent = debug.SetGCPercent(-1)
		debug.SetGCPercent(gcPercent)
	} else {
		debug.SetGCPercent(boundedGCPercent)
		gcPercent = boundedGCPercent
	}
	if os.Getenv("GOMEMLIMIT") == "" && limit > 0 {
		debug.SetMemoryLimit(limit)
	}
	return gcPercent, debug.SetMemoryLimit(-1)
}

//export lattigo_boundMemory
func lattigo_boundMemory(limit C.int64_t, gcPercent *C.int64_t, memoryLimit *C.int64_t) C.int {
	return run("lattigo_boundMemory", func() error {
		if gcPercent == nil || memoryLimit == nil {
			return fmt.Errorf("null output")
		}
		g, m := boundMemory(int64(limit))
		*gcPercent, *memoryLimit = C.int64_t(g), C.int64_t(m)
		return nil
	})
}

// goHeld is what the soft memory limit counts now: every byte the runtime has
// mapped, less the heap it has returned to the system.
func goHeld() int64 {
	samples := []metrics.Sample{
		{Name: "/memory/classes/total:bytes"},
		{Name: "/memory/classes/heap/released:bytes"},
	}
	metrics.Read(samples)
	var held int64
	if samples[0].Value.Kind() == metrics.KindUint64 {
		held = int64(samples[0].Value.Uint64())
	}
	if samples[1].Value.Kind() == metrics.KindUint64 {
		held -= int64(samples[1].Value.Uint64())
	}
	if held < 0 {
		return 0
	}
	return held
}

// goIdle is the heap that the runtime keeps mapped without an object in it: first
// what is resident (free pages), then that and what it returned to the system
// (released pages), which stay in the process's address space. The next
// allocations take both before the heap grows.
func goIdle() (resident, mapped int64) {
	samples := []metrics.Sample{
		{Name: "/memory/classes/heap/free:bytes"},
		{Name: "/memory/classes/heap/released:bytes"},
	}
	metrics.Read(samples)
	var v [2]int64
	for i, s := range samples {
		if s.Value.Kind() == metrics.KindUint64 {
			v[i] = int64(s.Value.Uint64())
		}
	}
	return v[0], v[0] + v[1]
}

//export lattigo_idleBytes
func lattigo_idleBytes(resident *C.int64_t, mapped *C.int64_t) C.int {
	return run("lattigo_idleBytes", func() error {
		if resident == nil || mapped == nil {
			return fmt.Errorf("null output")
		}
		r, m := goIdle()
		*resident, *mapped = C.int64_t(r), C.int64_t(m)
		return nil
	})
}

// collectIdle turns what dropped objects hold into idle heap: the buffers that the
// pools keep (sync.Pool, whose items outlive one collection) go with the second
// collection, and the heap freed is returned to the system.
func collectIdle() {
	runtime.GC()
	debug.FreeOSMemory()
}

//export lattigo_collectIdle
func lattigo_collectIdle() C.int {
	return run("lattigo_collectIdle", func() error {
		collectIdle()
		return nil
	})
}

// workspaceBytes is what the work of one thread takes beside its results, at the
// top of params' chain: perThread is the scratch drawn from the pools while an
// operation runs (the encoder's slots and polynomial; a product's term of degree
// two and its relinearization, about ten polynomials over QP as measured; and the
// decomposition of a hoisted rotation, one polynomial over QP per part),
// perEvaluator what the encoder and evaluator made for a new thread hold for the
// rest of their lives (the encoders' tables, about 40 bytes a coefficient each as
// measured, and the index of each of galoisKeys rotation keys).
func workspaceBytes(params ckks.Parameters, galoisKeys int) (perThread, perEvaluator int64) {
	n := int64(params.N())
	qp := n * int64(params.QCount()+params.PCount()) * 8
	parts := int64(1)
	if params.PCount() > 0 {
		parts = int64(params.BaseRNSDecompositionVectorSize(params.MaxLevelQ(), params.MaxLevelP()))
	}
	encoder := n/2*16 + n*int64(params.QCount())*8
	perThread = encoder + (parts+10)*qp
	perEvaluator = 96*n + int64(galoisKeys)*n*8
	return perThread, perEvaluator
}

//export lattigo_workspaceBytes
func lattigo_workspaceBytes(ph C.uint64_t, galoisKeys C.int64_t, perThread *C.int64_t, perEvaluator *C.int64_t) C.int {
	return run("lattigo_workspaceBytes", func() error {
		if perThread == nil || perEvaluator == nil {
			return fmt.Errorf("null output")
		}
		if galoisKeys < 0 || galoisKeys > 1<<20 {
			return fmt.Errorf("implausible number of rotation keys %d", int64(galoisKeys))
		}
		params, err := paramsOf(ph)
		if err != nil {
			return err
		}
		t, e := workspaceBytes(params, int(galoisKeys))
		*perThread, *perEvaluator = C.int64_t(t), C.int64_t(e)
		return nil
	})
}

// boundMemoryBeside bounds the runtime to what it holds now and headroom bytes
// more (no limit when headroom <= 0), as boundMemory does. The headroom is what
// the process may still take: the rest of the process keeps what it holds,
// which a limit fixed when the runtime started would have counted as Go's. It
// counts the idle heap as available (goIdle), whose resident pages the runtime
// holds already: those are not counted twice.
func boundMemoryBeside(headroom int64) (gcPercent int, memoryLimit int64) {
	if headroom <= 0 {
		return boundMemory(0)
	}
	resident, _ := goIdle()
	limit := goHeld() - resident + headroom
	if limit <= 0 {
		limit = 1
	}
	return boundMemory(limit)
}

//export lattigo_boundMemoryBeside
func lattigo_boundMemoryBeside(headroom C.int64_t, gcPercent *C.int64_t, memoryLimit *C.int64_t) C.int {
	return run("lattigo_boundMemoryBeside", func() error {
		if gcPercent == nil || memoryLimit == nil {
			return fmt.Errorf("null output")
		}
		g, m := boundMemoryBeside(int64(headroom))
		*gcPercent, *memoryLimit = C.int64_t(g), C.int64_t(m)
		return nil
	})
}

// startThreads makes the runtime start an OS thread for each of n goroutines now, and
// keep them: each goroutine holds its thread (LockOSThread) until all have one, so
// none can share, then lets it go and ends, and the runtime keeps an idle thread for
// later work rather than end it. Started later, under an address-space limit, a thread
// whose stack no longer fits ends the process ("runtime/cgo: pthread_create failed"),
// where one started here is counted once, as the runtime starts. It returns the
// threads the runtime has made so far.
func startThreads(n int) int {
	var held, release, ended sync.WaitGroup
	held.Add(n)
	release.Add(1)
	ended.Add(n)
	for i := 0; i < n; i++ {
		go func() {
			defer ended.Done()
			runtime.LockOSThread()
			held.Done()
			release.Wait()
			runtime.UnlockOSThread()
		}()
	}
	held.Wait()
	release.Done()
	ended.Wait()
	return pprof.Lookup("threadcreate").Count()
}

//export lattigo_startThreads
func lattigo_startThreads(n C.int64_t, made *C.int64_t) C.int {
	return run("lattigo_startThreads", func() error {
		if made == nil {
			return fmt.Errorf("null output")
		}
		if n < 0 || n > 1<<12 {
			return fmt.Errorf("implausible number of threads %d", int64(n))
		}
		// 0: one for each of the runtime's processors, which it sizes itself (by the
		// CPUs this process may run on).
		threads := int(n)
		if threads == 0 {
			threads = runtime.GOMAXPROCS(0)
		}
		*made = C.int64_t(startThreads(threads))
		return nil
	})
}

// switchingKeyBytes is the size of one key-switching key over the whole chain
// of params: a gadget ciphertext of two polynomials over Q and P for each part
// of the RNS decomposition.
func switchingKeyBytes(params ckks.Parameters) int64 {
	levelQ, levelP := params.MaxLevelQ(), params.MaxLevelP()
	parts := int64(params.BaseRNSDecompositionVectorSize(levelQ, levelP))
	return parts * 2 * int64(params.N()) * int64(params.QCount()+params.PCount()) * 8
}

// keySetBytes is the memory of a relinearization key, the rotation keys of
// galEls and, with btp, the keys of its bootstrapping circuit that the context's
// keys do not already hold, all over params' chain: known before any is made,
// so a set that cannot fit is refused rather than ending the process in the
// runtime's "out of memory".
func keySetBytes(params ckks.Parameters, btp *BootstrapParams, galEls []uint64) int64 {
	keys := map[uint64]bool{}
	for _, g := range galEls {
		if g != 1 {
			keys[g] = true
		}
	}
	count := int64(1) // relinearization
	if btp != nil {
		for _, g := range btp.GaloisElements(params) {
			keys[g] = true
		}
		keys[params.GaloisElementForComplexConjugation()] = true
		// The two encapsulation keys, counted at full size: they are smaller.
		count += 2
	}
	return (count + int64(len(keys))) * switchingKeyBytes(params)
}

//export lattigo_keySetBytes
func lattigo_keySetBytes(ph, bh C.uint64_t, steps *C.int64_t, n C.uint64_t, conjugate C.uint8_t, out *C.int64_t) C.int {
	return run("lattigo_keySetBytes", func() error {
		if out == nil {
			return fmt.Errorf("null output")
		}
		if n > 1<<20 {
			return fmt.Errorf("implausible number of rotations %d", uint64(n))
		}
		params, err := paramsOf(ph)
		if err != nil {
			return err
		}
		var btp *BootstrapParams
		if bh != 0 {
			if btp, err = getAs[*BootstrapParams](uint64(bh), "bootstrapping parameters"); err != nil {
				return err
			}
			if err = checkChain(params, btp); err != nil {
				return err
			}
		}
		var galEls []uint64
		for _, k := range cSlice(steps, int(n)) {
			galEls = append(galEls, params.GaloisElement(int(k)))
		}
		if conjugate != 0 {
			galEls = append(galEls, params.GaloisElementForComplexConjugation())
		}
		*out = C.int64_t(keySetBytes(params, btp, galEls))
		return nil
	})
}
