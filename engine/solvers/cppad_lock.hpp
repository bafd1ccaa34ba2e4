#pragma once
// CppAD is used without its multi-thread set-up: every thread works in the same slot of its tape
// table, its memory pool and its error handler. One process-wide lock serialises everything that
// records, evaluates, frees or configures any of it; the sweep never takes it.

// Holds the lock for its lifetime. A thread that holds it already may take it again, so an
// operation can call another; the lock is free when the outermost holder ends.
class CppadLock {
public:
    CppadLock();
    ~CppadLock();
    CppadLock(const CppadLock&) = delete;
    CppadLock& operator=(const CppadLock&) = delete;
};

// A base for an object whose construction and destruction use CppAD. It takes the lock before the
// members are built and gives it back only when the object's constructor calls release(), so a
// constructor that throws still holds it while its members go; hold() at the start of the
// destructor likewise covers the members, which go after the destructor's body.
class CppadLockedLife {
protected:
    CppadLockedLife();
    ~CppadLockedLife();
    CppadLockedLife(const CppadLockedLife&) = delete;
    CppadLockedLife& operator=(const CppadLockedLife&) = delete;

    void hold();
    void release();

private:
    bool held_ = false;
};
