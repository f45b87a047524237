package main

import (
	"math"
	"os"
	"runtime"
	"runtime/debug"
	"runtime/pprof"
	"sync"
	"testing"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// The estimate of a key set is what the keys then hold, before any is made.
func TestKeySetBytesIsWhatTheKeysHold(t *testing.T) {
	for _, i := range []int{0, 1} {
		params := mustParams(t, i)
		kgen := rlwe.NewKeyGenerator(params)
		sk := kgen.GenSecretKeyNew()
		held := kgen.GenRelinearizationKeyNew(sk).BinarySize()
		var galEls []uint64
		for _, k := range []int{1, 5} {
			held += kgen.GenGaloisKeyNew(params.GaloisElement(k), sk).BinarySize()
			galEls = append(galEls, params.GaloisElement(k))
		}
		// Rotation by 0 needs no key, and a key named twice is made once.
		estimate := keySetBytes(params, nil, append(galEls, params.GaloisElement(0), galEls[0]))
		// The binary form adds a few bytes of metadata to each key.
		if ratio := float64(held) / float64(estimate); ratio < 1 || ratio > 1.01 {
			t.Errorf("preset %d: keys of %d bytes estimated at %d", i, held, estimate)
		}
	}
}

// The library's own bound applies unless the environment names one.
func TestBoundMemoryLeavesTheUsersSettings(t *testing.T) {
	oldPercent, oldLimit := debug.SetGCPercent(100), debug.SetMemoryLimit(math.MaxInt64)
	defer func() { debug.SetGCPercent(oldPercent); debug.SetMemoryLimit(oldLimit) }()
	if os.Getenv("GOGC") != "" {
		t.Skip("GOGC is set for this run")
	}
	if os.Getenv("GOMEMLIMIT") != "" {
		t.Skip("GOMEMLIMIT is set for this run")
	}
	if g, m := boundMemory(8 << 30); g != boundedGCPercent || m != 8<<30 {
		t.Errorf("bound to %d%% and %d bytes", g, m)
	}
	// Set but empty: unset, as the runtime reads GOMEMLIMIT (GOGC it would read as 100).
	debug.SetGCPercent(100)
	debug.SetMemoryLimit(math.MaxInt64)
	t.Setenv("GOGC", "")
	t.Setenv("GOMEMLIMIT", "")
	if g, m := boundMemory(4 << 30); g != boundedGCPercent || m != 4<<30 {
		t.Errorf("with empty settings bound to %d%% and %d bytes", g, m)
	}
	debug.SetGCPercent(100)
	debug.SetMemoryLimit(math.MaxInt64)
	t.Setenv("GOGC", "100")
	t.Setenv("GOMEMLIMIT", "1GiB")
	if g, m := boundMemory(8 << 30); g != 100 || m != math.MaxInt64 {
		t.Errorf("with the user's settings bound to %d%% and %d bytes", g, m)
	}
}

// A bound set beside what the runtime holds moves with it: the headroom is what
// the rest of the process leaves, on top of the runtime's own.
func TestBoundMemoryBesideLeavesTheHeadroomOverWhatTheRuntimeHolds(t *testing.T) {
	oldPercent, oldLimit := debug.SetGCPercent(100), debug.SetMemoryLimit(-1)
	defer func() { debug.SetGCPercent(oldPercent); debug.SetMemoryLimit(oldLimit) }()
	if os.Getenv("GOGC") != "" || os.Getenv("GOMEMLIMIT") != "" {
		t.Skip("GOGC or GOMEMLIMIT is set for this run")
	}
	ballast := make([]byte, 64<<20)
	for i := range ballast {
		ballast[i] = 1
	}
	held := goHeld()
	if held < 64<<20 {
		t.Fatalf("the runtime holds %d bytes beside a 64 MB slice", held)
	}
	// The idle heap that is resident is held already, and the headroom counts it.
	free, _ := goIdle()
	_, m := boundMemoryBeside(1 << 30)
	if m < held-free+(1<<30)-(16<<20) || m > held-free+(1<<30)+(16<<20) {
		t.Errorf("bound to %d bytes beside %d held, %d of them idle", m, held, free)
	}
	// No headroom known: the bound in force stays.
	if _, again := boundMemoryBeside(0); again != m {
		t.Errorf("no headroom moved the bound from %d to %d", m, again)
	}
	_ = ballast[len(ballast)-1]
}

// What a dropped object left in the heap, and a pooled buffer nothing uses, count
// as idle once collected: the address space stays the process's, and the next
// allocation takes it before the heap grows.
func TestCollectIdleCountsWhatDroppedObjectsLeft(t *testing.T) {
	const size = 96 << 20
	collectIdle()
	_, before := goIdle()
	ballast := make([]byte, size)
	for i := range ballast {
		ballast[i] = 1
	}
	giveRow(make([]uint64, size/8))
	runtime.KeepAlive(ballast)
	ballast = nil
	_, held := goIdle()
	collectIdle()
	resident, mapped := goIdle()
	if mapped < before+size || mapped < held+size {
		t.Errorf("idle %d bytes before, %d with the objects alive, %d after they were dropped "+
			"(%d resident)", before, held, mapped, resident)
	}
	if resident > mapped {
		t.Errorf("%d idle bytes resident of %d", resident, mapped)
	}
	// The idle heap is taken again before the heap grows.
	again := make([]byte, size)
	for i := range again {
		again[i] = 2
	}
	if _, after := goIdle(); after > mapped-size/2 {
		t.Errorf("idle %d bytes after taking %d of %d", after, size, mapped)
	}
	runtime.KeepAlive(again)
}

// The workspace of one thread covers what its operations draw beside their results:
// an encoding, a product with relinearization and a hoisted rotation, on a fresh
// evaluator of a thread that had none.
func TestWorkspaceBytesCoverWhatAnOperationDraws(t *testing.T) {
	for _, i := range []int{0, 1} {
		params := mustParams(t, i)
		kgen := rlwe.NewKeyGenerator(params)
		sk := kgen.GenSecretKeyNew()
		steps := []int{1, 2, 3}
		var gks []*rlwe.GaloisKey
		for _, k := range steps {
			gks = append(gks, kgen.GenGaloisKeyNew(params.GaloisElement(k), sk))
		}
		evk := rlwe.NewMemEvaluationKeySet(kgen.GenRelinearizationKeyNew(sk), gks...)
		values := make([]float64, params.MaxSlots())
		for j := range values {
			values[j] = float64(j%7) / 7
		}
		ct := ckks.NewCiphertext(params, 1, params.MaxLevel())
		ctBytes := int64(ct.BinarySize())
		perThread, perEvaluator := workspaceBytes(params, len(steps))
		collectIdle()
		var m0, m1 runtime.MemStats
		runtime.ReadMemStats(&m0)
		ecd := ckks.NewEncoder(params)
		eval := ckks.NewEvaluator(params, evk)
		pt := ckks.NewPlaintext(params, params.MaxLevel())
		if err := ecd.Encode(values, pt); err != nil {
			t.Fatal(err)
		}
		out := ckks.NewCiphertext(params, 1, params.MaxLevel())
		if err := eval.MulRelin(ct, ct, out); err != nil {
			t.Fatal(err)
		}
		rotated, err := eval.RotateHoistedNew(out, steps)
		if err != nil {
			t.Fatal(err)
		}
		runtime.ReadMemStats(&m1)
		// The results: the plaintext, the product and the rotations.
		results := int64(pt.BinarySize()) + ctBytes*int64(1+len(rotated))
		drawn := int64(m1.TotalAlloc-m0.TotalAlloc) - results
		if drawn > perThread+perEvaluator {
			t.Errorf("preset %d: %d bytes drawn beside the results, %d+%d estimated", i, drawn,
				perThread, perEvaluator)
		}
		// Not so far above it that a refusal would come long before the limit.
		if perThread+perEvaluator > 4*drawn {
			t.Errorf("preset %d: %d+%d estimated for %d bytes drawn", i, perThread,
				perEvaluator, drawn)
		}
	}
}

// Threads started ahead are kept: the work that follows on as many goroutines
// starts no thread of its own.
func TestStartedThreadsServeLaterWork(t *testing.T) {
	procs := runtime.GOMAXPROCS(0)
	startThreads(procs)
	made := pprof.Lookup("threadcreate").Count()
	var wg sync.WaitGroup
	for i := 0; i < 4*procs; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			s := make([]float64, 1<<16)
			for j := range s {
				s[j] = float64(j)
			}
		}()
	}
	wg.Wait()
	runtime.GC()
	if after := pprof.Lookup("threadcreate").Count(); after != made {
		t.Errorf("%d threads made ahead, %d after the work", made, after)
	}
}
