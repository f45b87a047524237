package main

import (
	"fmt"
	"math"
	"math/bits"

	"github.com/tuneinsight/lattigo/v6/core/rlwe"
	"github.com/tuneinsight/lattigo/v6/ring"
	"github.com/tuneinsight/lattigo/v6/ring/ringqp"
	"github.com/tuneinsight/lattigo/v6/schemes/ckks"
)

// lattigo's vector loops read and write whole rows through unchecked pointer
// casts, take the ring degree of an object from its first row and size its
// buffers from the metadata. An object whose rows, level or metadata do not
// fit the parameters it is used with therefore corrupts memory or asks for
// absurd allocations instead of failing. Every object is checked here, against
// itself when it is decoded and against the parameters of the operation before
// lattigo touches it.

// fit is the shape a parameter set allows: the ring degree, the prime counts
// and the log2 of the slot count. exact asks keys for every prime of the set.
type fit struct {
	owner      string // names the parameters in messages
	n          int
	maxQ, maxP int
	logSlots   int
	exact      bool
}

func fitOf(p ckks.Parameters, owner string) fit {
	return fit{owner: owner, n: p.N(), maxQ: p.QCount(), maxP: p.PCount(), logSlots: p.LogMaxSlots(), exact: true}
}

// maxRingPrimes bounds ring degree times prime count: the largest preset the
// library serves (2^16 with fewer than 64 primes) fits, and nothing decoded
// from outside may cost more.
const maxRingPrimes = 1 << 16 * 64

// selfFit is the shape a decoded object allows before any parameters are
// known: rows of one power-of-two length n.
func selfFit(n int) (fit, error) {
	if n < 2 || n > 1<<18 || n&(n-1) != 0 {
		return fit{}, fmt.Errorf("rows of %d coefficients: not a ring degree", n)
	}
	maxRows := maxRingPrimes / n
	return fit{owner: "the object's own rows", n: n, maxQ: maxRows, maxP: maxRows, logSlots: bits.Len(uint(n)) - 2}, nil
}

func firstRow(p ring.Poly) int {
	if len(p.Coeffs) == 0 {
		return 0
	}
	return len(p.Coeffs[0])
}

func (f fit) poly(p ring.Poly, minRows, maxRows int, what string) error {
	if len(p.Coeffs) < minRows || len(p.Coeffs) > maxRows {
		return fmt.Errorf("%s has %d rows, %s allow %d..%d", what, len(p.Coeffs), f.owner, minRows, maxRows)
	}
	for i, r := range p.Coeffs {
		if len(r) != f.n {
			return fmt.Errorf("%s: row %d holds %d coefficients, %s have ring degree %d", what, i, len(r), f.owner, f.n)
		}
	}
	return nil
}

// polyQP checks both parts; with exact set, every prime must be present.
func (f fit) polyQP(p ringqp.Poly, exact bool, what string) error {
	minQ, minP := 1, 0
	if exact {
		minQ, minP = f.maxQ, f.maxP
	}
	if err := f.poly(p.Q, minQ, f.maxQ, what+" (Q part)"); err != nil {
		return err
	}
	return f.poly(p.P, minP, f.maxP, what+" (P part)")
}

func (f fit) meta(md *rlwe.MetaData, what string) error {
	if md == nil {
		return fmt.Errorf("%s has no metadata", what)
	}
	if s := md.Scale.Float64(); !(s > 0) || math.IsInf(s, 0) {
		return fmt.Errorf("%s: scale %v is not positive and finite", what, s)
	}
	d := md.LogDimensions
	if d.Rows != 0 || d.Cols < 0 || d.Cols > f.logSlots {
		return fmt.Errorf("%s: log2 dimensions %dx%d, %s allow 0x0..0x%d", what, d.Rows, d.Cols, f.owner, f.logSlots)
	}
	return nil
}

func (f fit) ciphertext(ct *rlwe.Ciphertext, what string) error {
	if ct == nil || len(ct.Value) < 1 || len(ct.Value) > 3 {
		n := 0
		if ct != nil {
			n = len(ct.Value)
		}
		return fmt.Errorf("%s has %d polynomials, expected 1..3", what, n)
	}
	rows := len(ct.Value[0].Coeffs)
	for i, p := range ct.Value {
		if err := f.poly(p, rows, rows, fmt.Sprintf("%s, polynomial %d", what, i)); err != nil {
			return err
		}
	}
	if rows < 1 || rows > f.maxQ {
		return fmt.Errorf("%s at level %d, %s have levels 0..%d", what, rows-1, f.owner, f.maxQ-1)
	}
	return f.meta(ct.MetaData, what)
}

func (f fit) plaintext(pt *rlwe.Plaintext, what string) error {
	if pt == nil {
		return fmt.Errorf("%s is missing", what)
	}
	if err := f.poly(pt.Value, 1, f.maxQ, what); err != nil {
		return err
	}
	return f.meta(pt.MetaData, what)
}

func (f fit) secretKey(sk *rlwe.SecretKey, what string) error {
	return f.polyQP(sk.Value, f.exact, what)
}

func (f fit) publicKey(pk *rlwe.PublicKey, what string) error {
	if len(pk.Value) != 2 {
		return fmt.Errorf("%s has %d polynomials, expected 2", what, len(pk.Value))
	}
	for i := range pk.Value {
		if err := f.polyQP(pk.Value[i], f.exact, fmt.Sprintf("%s, polynomial %d", what, i)); err != nil {
			return err
		}
	}
	return nil
}

// gadget checks a key-switching key: a non-empty matrix of pairs of
// polynomials, all at the level of the first.
func (f fit) gadget(g *rlwe.GadgetCiphertext, what string) error {
	if g == nil || len(g.Value) == 0 || len(g.Value[0]) == 0 || len(g.Value[0][0]) == 0 {
		return fmt.Errorf("%s is empty", what)
	}
	first := g.Value[0][0][0]
	if err := f.polyQP(first, false, what); err != nil {
		return err
	}
	rowsQ, rowsP := len(first.Q.Coeffs), len(first.P.Coeffs)
	for i := range g.Value {
		for j := range g.Value[i] {
			if len(g.Value[i][j]) != 2 {
				return fmt.Errorf("%s: entry (%d, %d) has %d polynomials, expected 2", what, i, j, len(g.Value[i][j]))
			}
			for k, p := range g.Value[i][j] {
				w := fmt.Sprintf("%s, entry (%d, %d, %d)", what, i, j, k)
				if err := f.poly(p.Q, rowsQ, rowsQ, w+" (Q part)"); err != nil {
					return err
				}
				if err := f.poly(p.P, rowsP, rowsP, w+" (P part)"); err != nil {
					return err
				}
			}
		}
	}
	return nil
}

func (f fit) galoisKey(k *rlwe.GaloisKey, what string) error {
	nthRoot := uint64(2 * f.n)
	if k.GaloisElement&1 == 0 || k.GaloisElement >= nthRoot || k.NthRoot != nthRoot {
		return fmt.Errorf("%s: Galois element %d of a ring of %d-th roots, %s have ring degree %d", what, k.GaloisElement, k.NthRoot, f.owner, f.n)
	}
	return f.gadget(&k.GadgetCiphertext, what)
}

// Checks of decoded objects against their own first row.

func selfCheck[T any](first func(*T) int, check func(fit, *T) error) func(*T) error {
	return func(x *T) error {
		f, err := selfFit(first(x))
		if err != nil {
			return err
		}
		return check(f, x)
	}
}

var (
	selfCheckCiphertext = selfCheck(func(ct *rlwe.Ciphertext) int {
		if len(ct.Value) == 0 {
			return 0
		}
		return firstRow(ct.Value[0])
	}, func(f fit, ct *rlwe.Ciphertext) error { return f.ciphertext(ct, "ciphertext") })
	selfCheckSecretKey = selfCheck(func(sk *rlwe.SecretKey) int { return firstRow(sk.Value.Q) },
		func(f fit, sk *rlwe.SecretKey) error { return f.secretKey(sk, "secret key") })
	selfCheckPublicKey = selfCheck(func(pk *rlwe.PublicKey) int {
		if len(pk.Value) == 0 {
			return 0
		}
		return firstRow(pk.Value[0].Q)
	}, func(f fit, pk *rlwe.PublicKey) error { return f.publicKey(pk, "public key") })
	selfCheckGadget = selfCheck(gadgetFirstRow, func(f fit, g *rlwe.GadgetCiphertext) error { return f.gadget(g, "key") })
)

func gadgetFirstRow(g *rlwe.GadgetCiphertext) int {
	if len(g.Value) == 0 || len(g.Value[0]) == 0 || len(g.Value[0][0]) == 0 {
		return 0
	}
	return firstRow(g.Value[0][0][0].Q)
}

func selfCheckGaloisKey(k *rlwe.GaloisKey) error {
	f, err := selfFit(gadgetFirstRow(&k.GadgetCiphertext))
	if err != nil {
		return err
	}
	return f.galoisKey(k, "rotation key")
}

// checkedKeys hands an evaluator only keys that fit its parameters, also keys
// added to a shared rotation-key set after the evaluator was made.
type checkedKeys struct {
	f    fit
	keys rlwe.EvaluationKeySet
}

func (c *checkedKeys) GetGaloisKey(galEl uint64) (*rlwe.GaloisKey, error) {
	k, err := c.keys.GetGaloisKey(galEl)
	if err != nil {
		return nil, err
	}
	if err := c.f.galoisKey(k, fmt.Sprintf("rotation key of Galois element %d", galEl)); err != nil {
		return nil, err
	}
	return k, nil
}

func (c *checkedKeys) GetGaloisKeysList() []uint64 { return c.keys.GetGaloisKeysList() }

func (c *checkedKeys) GetRelinearizationKey() (*rlwe.RelinearizationKey, error) {
	k, err := c.keys.GetRelinearizationKey()
	if err != nil {
		return nil, err
	}
	if err := c.f.gadget(&k.GadgetCiphertext, "relinearization key"); err != nil {
		return nil, err
	}
	return k, nil
}

// checkEvaluationKey checks every key an evaluation key holds now.
func (f fit) evaluationKey(evk *EvaluationKey) error {
	evk.mu.RLock()
	rlk, rot := evk.rlk, evk.rot
	evk.mu.RUnlock()
	if rlk != nil {
		if err := f.gadget(&rlk.GadgetCiphertext, "relinearization key"); err != nil {
			return err
		}
	}
	if rot != nil {
		for _, g := range rot.elements() {
			k, _ := rot.get(g)
			if err := f.galoisKey(k, fmt.Sprintf("rotation key of Galois element %d", g)); err != nil {
				return err
			}
		}
	}
	return nil
}
