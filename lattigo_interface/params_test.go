package main

import (
	"slices"
	"sort"
	"testing"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// The preset table of the backend: slots, top chain index, chain index after
// bootstrapping (-1: none), log2 scale, first prime in bits.
func TestPresetsMatchTable(t *testing.T) {
	classical := []struct {
		name                       string
		slots, depth, logScale, q0 int
	}{
		{"PN12QP109", 2048, 1, 32, 37},
		{"PN13QP218", 4096, 5, 30, 33},
		{"PN14QP438", 8192, 9, 34, 45},
		{"PN15QP880", 16384, 17, 40, 50},
		{"PN16QP1761", 32768, 33, 45, 55},
	}
	for i, c := range classical {
		p, err := newParamsFromLiteral(classicalLiterals[i])
		if err != nil {
			t.Fatal(err)
		}
		t.Logf("%s: slots %d, top %d, scale 2^%d, q0 %d bits", c.name, p.MaxSlots(), p.MaxLevel(), p.LogDefaultScale(), primeBits(p.Q()[0]))
		if p.MaxSlots() != c.slots || p.MaxLevel() != c.depth || p.LogDefaultScale() != c.logScale || primeBits(p.Q()[0]) != int64(c.q0) {
			t.Errorf("%s does not match the table", c.name)
		}
	}
	// The backend's table offers "N15QP880H16384H32" with the 20 integer bits
	// the preset was published with, below what its 40-bit first prime holds;
	// here the library's own first prime is checked.
	bootstrappable := []struct {
		name                              string
		slots, depth, after, logScale, q0 int
	}{
		{"N16QP1767H32768H32", 32768, 28, 13, 40, 60},
		{"N16QP1788H32768H32", 32768, 27, 9, 45, 60},
		{"N16QP1793H32768H32", 32768, 25, 12, 30, 55},
		{"N15QP880H16384H32", 16384, 15, 4, 31, 40},
		{"hierarchical", 32768, 24, 9, 40, 60},
		{"N12QP880H2048H32 (insecure)", 2048, 15, 4, 31, 40},
		{"N13QP1793H4096H32 (insecure)", 4096, 25, 12, 30, 55},
		{"hierarchical on 2^12 (insecure)", 2048, 24, 9, 40, 60},
	}
	for i, c := range bootstrappable {
		b, err := newBootstrapParams(i)
		if err != nil {
			t.Fatal(err)
		}
		full := b.BootstrappingParameters
		t.Logf("%s: slots %d, top %d, after bootstrapping %d, scale 2^%d, q0 %d bits", c.name, full.MaxSlots(), full.MaxLevel(), b.ResidualParameters.MaxLevel(), full.LogDefaultScale(), primeBits(full.Q()[0]))
		if full.MaxSlots() != c.slots || full.MaxLevel() != c.depth || b.ResidualParameters.MaxLevel() != c.after ||
			full.LogDefaultScale() != c.logScale || primeBits(full.Q()[0]) != int64(c.q0) {
			t.Errorf("%s does not match the table", c.name)
		}
		if full.Xs() != b.ResidualParameters.Xs() {
			t.Errorf("%s: the chain's secret distribution %v differs from the residual one %v", c.name, full.Xs(), b.ResidualParameters.Xs())
		}
	}
}

// Each insecure set for tests is its full set on a smaller ring: the same prime
// sizes, circuit and levels, a secret of the same density (the default secret of
// the hierarchical chain stays the default).
func TestToySetsAreTheirFullSetsOnSmallerRings(t *testing.T) {
	for k, of := range toyOf {
		toy, err := newBootstrapParams(toyFirst + k)
		if err != nil {
			t.Fatal(err)
		}
		full, err := newBootstrapParams(of)
		if err != nil {
			t.Fatal(err)
		}
		a, b := toy.BootstrappingParameters, full.BootstrappingParameters
		if a.LogN() != toyLogN[k] || b.LogN() <= a.LogN() {
			t.Errorf("set %d: ring 2^%d, its full set's 2^%d", toyFirst+k, a.LogN(), b.LogN())
		}
		if !slices.Equal(a.LogQi(), b.LogQi()) || !slices.Equal(a.LogPi(), b.LogPi()) {
			t.Errorf("set %d: primes of %v and %v bits, set %d's %v and %v", toyFirst+k, a.LogQi(), a.LogPi(), of, b.LogQi(), b.LogPi())
		}
		if toy.ResidualParameters.MaxLevel() != full.ResidualParameters.MaxLevel() ||
			a.LogDefaultScale() != b.LogDefaultScale() ||
			toy.EphemeralSecretWeight != full.EphemeralSecretWeight {
			t.Errorf("set %d differs from set %d beyond its ring", toyFirst+k, of)
		}
		if fullXs := b.Xs().(ring.Ternary); fullXs.H > 0 {
			if h := a.Xs().(ring.Ternary).H; h*b.N() != fullXs.H*a.N() {
				t.Errorf("set %d: secret weight %d, want %d", toyFirst+k, h, fullXs.H*a.N()/b.N())
			}
		} else if a.Xs() != b.Xs() {
			t.Errorf("set %d: secret %v, set %d's %v", toyFirst+k, a.Xs(), of, b.Xs())
		}
	}
	for _, i := range []int{4, hierarchicalToy, toyFirst + len(toyOf), 255} {
		if _, err := presetParams(i); err == nil {
			t.Errorf("bootstrapping set %d served as a preset", i)
		}
	}
}

// The hierarchical bootstrapping sets (4 and its insecure set for tests, 7) must be
// the very chains that contexts build from prime sizes, or keys made there would not
// fit their circuits.
func TestHierarchicalBootstrapSetIsTheContextChain(t *testing.T) {
	for _, c := range []struct{ set, logN int }{{4, 16}, {hierarchicalToy, 12}} {
		b, err := newBootstrapParams(c.set)
		if err != nil {
			t.Fatal(err)
		}
		ctx, err := ckks.NewParametersFromLiteral(ckks.ParametersLiteral{LogN: c.logN, LogQ: hierarchicalBootstrapLogQ, LogP: []int{60}, LogDefaultScale: 40})
		if err != nil {
			t.Fatal(err)
		}
		full := b.BootstrappingParameters
		if !full.Equal(&ctx) {
			t.Errorf("chains differ:\n set %d: Q %v P %v Xs %v\n context: Q %v P %v Xs %v", c.set, full.Q(), full.P(), full.Xs(), ctx.Q(), ctx.P(), ctx.Xs())
		}
	}
}

// Hierarchical bootstrapping derives its rotation keys from fixed step tables, one
// per set (LattigoUtils.cpp); this checks that the small steps, the derived ones
// and the conjugation give every Galois element lattigo's bootstrapping circuit
// asks for with the set.
func TestHierarchicalBootstrapStepsCoverCircuit(t *testing.T) {
	for _, c := range []struct {
		set                      int
		smallSteps, derivedSteps []int
	}{
		{4, []int{1, 16384, 2, 6, 24, 128, 256, 1024, 4096, 20480, 31232, 32512, 32736, 32764},
			[]int{768, 3, 8192, 2048, 31744, 4, 32760, 28672, 96, 3072, 7, 224, 32256, 32672, 8, 32640, 32744, 12288, 384, 1536, 128, 16, 160, 30720, 24, 32, 24576, 6144, 32704, 32752, 32000, 512, 64, 5, 192}},
		{hierarchicalToy, []int{1, 1024, 2, 12, 128, 1536, 1984, 2044},
			[]int{3, 4, 8, 16, 24, 32, 64, 96, 256, 384, 512, 1792, 1920, 1952, 2016, 2032, 2040, 2046}},
	} {
		b, err := newBootstrapParams(c.set)
		if err != nil {
			t.Fatal(err)
		}
		full := b.BootstrappingParameters
		have := map[uint64]bool{full.GaloisElementForComplexConjugation(): true}
		for _, s := range append(append([]int{}, c.smallSteps...), c.derivedSteps...) {
			have[full.GaloisElement(s)] = true
		}
		var missing []int
		for _, g := range b.GaloisElements(full) {
			if !have[g] {
				missing = append(missing, full.SolveDiscreteLogGaloisElement(g))
			}
		}
		sort.Ints(missing)
		if len(missing) > 0 {
			t.Errorf("set %d: rotation steps the circuit needs beyond the fixed tables (%d): %v", c.set, len(missing), missing)
		}
	}
}

// The key pair of a bootstrappable context keeps the dense secret of its
// parameter set (weight N/2 for the dense presets), never the small weight of
// the ephemeral secret that bootstrapping switches to.
func TestBootstrappableKeyPairIsDense(t *testing.T) {
	b, err := newBootstrapParams(3)
	if err != nil {
		t.Fatal(err)
	}
	full := b.BootstrappingParameters
	kg := &KeyGenerator{params: full, kgen: rlwe.NewKeyGenerator(full)}
	sk, _ := genKeyPair(kg)
	rq := full.RingQ().AtLevel(0)
	p := rq.NewPoly()
	rq.INTT(sk.(*rlwe.SecretKey).Value.Q, p)
	rq.IMForm(p, p)
	weight := 0
	for _, c := range p.Coeffs[0] {
		if c != 0 {
			weight++
		}
	}
	want := full.Xs().(ring.Ternary).H
	if want != 16384 || weight != want {
		t.Fatalf("secret weight %d, parameters' weight %d; want 16384 (ephemeral weight %d)", weight, want, b.EphemeralSecretWeight)
	}
}

// The special primes counted from a classical set's literal are those of the set
// built from it.
func TestClassicalPCountReadFromTheLiteralIsTheBuiltSets(t *testing.T) {
	for i := range classicalLiterals {
		p, err := newParamsFromLiteral(classicalLiterals[i])
		if err != nil {
			t.Fatal(err)
		}
		count, err := classicalPCount(i)
		if err != nil || count != p.PCount() {
			t.Errorf("set %d: %d special primes read (%v), %d built", i, count, err, p.PCount())
		}
	}
	if _, err := classicalPCount(len(classicalLiterals)); err == nil {
		t.Error("an index past the sets was not refused")
	}
}
