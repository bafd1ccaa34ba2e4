/*
 * One function-local recursive mutex, built on first use, backs both classes: CppadLock holds it
 * for a scope, and CppadLockedLife holds it at most once, tracked by held_.
 */
#include "solvers/cppad_lock.hpp"

#include <mutex>

namespace {
std::recursive_mutex& cppad_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
}  // namespace

CppadLock::CppadLock() { cppad_mutex().lock(); }

CppadLock::~CppadLock() { cppad_mutex().unlock(); }

CppadLockedLife::CppadLockedLife() { hold(); }

CppadLockedLife::~CppadLockedLife() { release(); }

void CppadLockedLife::hold() {
    // Locking again would need a second unlock, so the flag keeps repeated hold() calls to one
    // count.
    if (held_) return;
    cppad_mutex().lock();
    held_ = true;
}

void CppadLockedLife::release() {
    if (!held_) return;
    held_ = false;
    cppad_mutex().unlock();
}
