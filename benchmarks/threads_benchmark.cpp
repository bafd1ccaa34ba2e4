// Threads that each build and solve a feeder of their own, against one thread doing the same work
// alone: the sweep runs in parallel, Newton-family work takes turns under CppAD's lock.
// Usage: threads_benchmark [buses] [tasks per thread]   (default 1000 buses, 4 tasks).
// Run by hand, in Release; the machine's other load shows in the figures.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "feeder.hpp"
#include "solvers/abstract_solver.hpp"
#include "solvers/newton.hpp"

namespace {
enum class Kind { sweep, newton };

// One task: a new feeder, a solver, a solve, five time-series steps, the solver and feeder dropped.
void task(Kind kind, int buses) {
    feeder::Options options;
    options.buses = buses;
    std::unique_ptr<feeder::Feeder> f = feeder::build(options);
    std::unique_ptr<AbstractSolver> solver;
    if (kind == Kind::sweep)
        solver = std::make_unique<BackwardForward>(f->network.get());
    else
        solver = std::make_unique<Newton>(f->network.get(), true);
    const int iterations = kind == Kind::sweep ? 500 : 20;
    solver->solve_load_flow(iterations, 1e-9);
    for (double factor : {1.25, 1.15, 1.3, 1.1, 1.2}) {
        f->scale_loads(factor);
        solver->solve_load_flow(iterations, 1e-9);
    }
}

// Seconds for threads threads running tasks tasks each.
double run(Kind kind, int threads, int tasks, int buses) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([=] {
            for (int k = 0; k < tasks; ++k) task(kind, buses);
        });
    for (std::thread& thread : pool) thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
    const int buses = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int tasks = argc > 2 ? std::atoi(argv[2]) : 4;
    std::printf("%d buses, %d tasks per thread, %u hardware threads\n", buses, tasks,
                std::thread::hardware_concurrency());
    for (Kind kind : {Kind::sweep, Kind::newton}) {
        const char* name = kind == Kind::sweep ? "backward-forward" : "newton";
        run(kind, 1, 1, buses);  // the allocator's first pages and CppAD's pool
        const double one = run(kind, 1, tasks, buses);
        std::printf("%-17s 1 thread  %8.3f s\n", name, one);
        for (int threads : {2, 4, 8}) {
            const double t = run(kind, threads, tasks, buses);
            // The speed-up: the work of threads threads against the time one thread takes for its share.
            std::printf("%-17s %d threads %8.3f s  speed-up %5.2f\n", name, threads, t, threads * one / t);
        }
    }
    return 0;
}
