package main

import (
	"math"
	"os"
	"runtime/debug"
	"testing"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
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
	_, m := boundMemoryBeside(1 << 30)
	if m < held+(1<<30) || m > held+(1<<30)+(16<<20) {
		t.Errorf("bound to %d bytes beside %d held", m, held)
	}
	// No headroom known: the bound in force stays.
	if _, again := boundMemoryBeside(0); again != m {
		t.Errorf("no headroom moved the bound from %d to %d", m, again)
	}
	_ = ballast[len(ballast)-1]
}
