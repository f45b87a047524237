#pragma once

namespace norvanta {

/// Marks one iteration of a parallel loop whose iterations each hold memory of their own
/// while they run (a tree's products, a comparison's powers), for a dry run that states
/// the memory of a run: one thread runs the dry run's loops an iteration at a time,
/// while a real run's threads hold as many iterations' memory at once as they run
/// iterations. Construct it first in the loop's body. Without an observer on the calling
/// thread it does nothing but read a thread-local pointer.
class ParallelIteration
{
public:
  /// What the iterations run on one thread report to.
  class Observer
  {
  public:
    virtual ~Observer();
    /// An iteration of a loop of `loopSize` iterations begins on the observed thread.
    virtual void iterationBegins(int loopSize) = 0;
    /// The iteration that began last ends.
    virtual void iterationEnds() = 0;
  };

  /// Reports the iteration's start to the calling thread's observer, if any.
  explicit ParallelIteration(int loopSize);
  /// Reports its end to the observer it reported its start to.
  ~ParallelIteration();

  ParallelIteration(const ParallelIteration&) = delete;
  ParallelIteration& operator=(const ParallelIteration&) = delete;

  /// Sets the observer of the calling thread's iterations (nullptr: none) and returns
  /// the one it replaces.
  static Observer* observe(Observer* observer);

private:
  Observer* observer;
};

} // namespace norvanta
