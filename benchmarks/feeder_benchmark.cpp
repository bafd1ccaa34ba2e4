// Times the three solvers on synthetic radial four-wire feeders of growing size, and for the Newton
// family what each part of an iteration costs and where its memory goes.
// Usage: feeder_benchmark [--steps N] [--service UNITS] [buses...]   (default 100 1000 10000, then
//        the sweep's feeders and the service feeder of 1,000 units; 5 time-series steps;
//        --service: the service-transformer feeder of that many centre-tap units).
//        feeder_benchmark --sweep [--dump FILE]  the sweep's time series on the 1,000-bus feeder
//        and on the shape of a European LV feeder only (the last step's potentials into FILE).
//        feeder_benchmark --bounds  the part bounds of the run-away check on service feeders of
//        1,000 to 8,000 units, one in five with a generator of its own, beside Newton's costs; then
//        what the run-away verdict costs beside a solve, on feeders with an island behind an open
//        switch, floating star points whose currents vanish or fall off a cut-off, and one whose
//        load flow is a double root beyond the bound.
// Run by hand, in Release. Each size runs in a process of its own, so its peak memory is its own.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "feeder.hpp"
#include "measure.hpp"
#include "solvers/abstract_solver.hpp"
#include "solvers/newton.hpp"
#include "solvers/voltage_bounds.hpp"

// Every heap allocation of the process is counted, the engine's Eigen temporaries (malloc) as well
// as operator new (which calls malloc): glibc's own functions do the work.
#ifdef __GLIBC__
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}
namespace {
unsigned long long heap_allocations = 0;
}
extern "C" {
void* malloc(std::size_t size) {
    ++heap_allocations;
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    ++heap_allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
    ++heap_allocations;
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    ++heap_allocations;
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = memalign(alignment, size);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
const bool counting_allocations = true;
#else
namespace {
unsigned long long heap_allocations = 0;
}
const bool counting_allocations = false;
#endif

namespace {
using measure::Cost;
using measure::peak_megabytes;
using measure::show;

double resident_megabytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double megabytes(double bytes) { return bytes / (1024.0 * 1024.0); }

int time_series_steps = 5;
// The load factors of the time-series steps, taken in turn.
const double series_factors[] = {1.25, 1.15, 1.3, 1.1, 1.2};

feeder::Options options_for(int buses) {
    feeder::Options o;
    o.buses = buses;
    return o;
}

// The peak so far shows in which phase the peak of the run is reached.
void print_result(const char* what, const std::pair<int, double>& r, const Cost& c) {
    std::printf("  %-38s %3d it  error %-24.17g %s  peak %7.1f MB\n", what, r.first, r.second, show(c).c_str(),
                peak_megabytes());
}

// The parts of the Newton loop, per iteration, for each phase of the run.
struct Phase {
    const char* name;
    NewtonProfile profile;
    Cost cost;
    int iterations = 0;
};

void print_parts(const std::vector<Phase>& phases) {
    struct Row {
        const char* name;
        NewtonProfile::Part NewtonProfile::*part;
    };
    static const Row rows[] = {
        {"parameters into tape", &NewtonProfile::parameters},
        {"residual evaluation", &NewtonProfile::residuals},
        {"sparsity pattern", &NewtonProfile::pattern},
        {"Jacobian values", &NewtonProfile::jacobian},
        {"LU analysis", &NewtonProfile::analysis},
        {"factorisation", &NewtonProfile::factorisation},
        {"triangular solve", &NewtonProfile::triangular},
        {"step update", &NewtonProfile::update},
        {"final currents", &NewtonProfile::currents},
    };
    std::printf("  per iteration, ms and minor faults  ");
    for (const Phase& p : phases) std::printf("| %-22s", p.name);
    std::printf("\n");
    for (const Row& row : rows) {
        std::printf("    %-32s", row.name);
        for (const Phase& p : phases) {
            const NewtonProfile::Part& part = p.profile.*row.part;
            const double it = p.iterations > 0 ? p.iterations : 1;
            std::printf("| %9.2f %11.0f ", 1e3 * part.seconds / it, static_cast<double>(part.faults) / it);
        }
        std::printf("\n");
    }
    std::printf("    %-32s", "rest of the call");
    for (const Phase& p : phases) {
        double seconds = 0.0;
        double faults = 0.0;
        for (const Row& row : rows) {
            seconds += (p.profile.*row.part).seconds;
            faults += static_cast<double>((p.profile.*row.part).faults);
        }
        const double it = p.iterations > 0 ? p.iterations : 1;
        std::printf("| %9.2f %11.0f ", (p.cost.wall - 1e3 * seconds) / it,
                    (static_cast<double>(p.cost.faults) - faults) / it);
    }
    std::printf("\n");
}

void print_memory(const AbstractNewton& solver, double records) {
    const std::size_t thread = CppAD::thread_alloc::thread_num();
    const double taylor = static_cast<double>(solver.tape.size_var()) *
                          static_cast<double>(1 + solver.tape.size_direction()) * sizeof(double);
    const double pattern = static_cast<double>(solver.pattern.row().capacity() + solver.pattern.col().capacity() +
                                               solver.subset.row().capacity() + solver.subset.col().capacity()) *
                               sizeof(int) +
                           static_cast<double>(solver.subset.val().size()) * sizeof(double);
    const double colouring =
        static_cast<double>(solver.work.color.capacity() + solver.work.order.capacity()) * sizeof(std::size_t);
    const auto [l, u] = solver.factor_nonzeros();
    std::size_t colours = 0;
    for (std::size_t c : solver.work.color)
        if (c < solver.work.color.size() && c + 1 > colours) colours = c + 1;
    std::printf("  memory held after the run, MB\n");
    std::printf("    elements, records and nodes (built, before any solver) %9.1f\n", records);
    std::printf("    tape operation sequence %9.1f  (%zu operators, %zu variables, %zu parameters)\n",
                megabytes(static_cast<double>(solver.tape.size_op_seq() + solver.tape.size_random())),
                solver.tape.size_op(), solver.tape.size_var(), solver.tape.size_par());
    std::printf("    Taylor coefficients in use %9.1f  (%zu direction(s))\n", megabytes(taylor),
                solver.tape.size_direction());
    std::printf("    CppAD memory in use %9.1f, held for reuse %9.1f\n",
                megabytes(static_cast<double>(CppAD::thread_alloc::inuse(thread))),
                megabytes(static_cast<double>(CppAD::thread_alloc::available(thread))));
    std::printf("    sparsity pattern and Jacobian values %9.1f  (%zu non-zeros)\n", megabytes(pattern),
                solver.subset.nnz());
    std::printf("    column colouring %9.1f  (%zu colours)\n", megabytes(colouring), colours);
    std::printf("    LU factors (non-zeros of L and U, values and row indices) %9.1f  (%ld + %ld)\n",
                megabytes(static_cast<double>(l + u) * (sizeof(double) + sizeof(int))), l, u);
    std::printf("    resident now %9.1f, peak %9.1f\n", resident_megabytes(), peak_megabytes());
}

// A solve, a re-solve after every load was updated, then the time series: one update of every load
// and one iteration per step, as a quasi-static run does. each_step: a line for every step.
std::vector<Phase> solve_phases(AbstractNewton& solver, feeder::Feeder& f, bool each_step) {
    std::vector<Phase> phases(3);
    phases[0].name = "solve";
    phases[1].name = "re-solve";
    phases[2].name = "time-series step";
    std::pair<int, double> r;

    solver.profile = &phases[0].profile;
    phases[0].cost = measure::cost_of([&] { r = solver.solve_load_flow(20, 1e-8); });
    phases[0].iterations = r.first;
    print_result("solve", r, phases[0].cost);

    f.scale_loads(1.2);
    solver.profile = &phases[1].profile;
    phases[1].cost = measure::cost_of([&] { r = solver.solve_load_flow(20, 1e-8); });
    phases[1].iterations = r.first;
    print_result("re-solve after updating every load", r, phases[1].cost);

    solver.profile = &phases[2].profile;
    for (int step = 0; step < time_series_steps; ++step) {
        f.scale_loads(series_factors[step % 5]);
        const Cost c = measure::cost_of([&] { r = solver.solve_load_flow(1, -1.0); });
        if (each_step) {
            char what[64];
            std::snprintf(what, sizeof what, "time-series step %d (loads x %.2f)", step + 1, series_factors[step % 5]);
            print_result(what, r, c);
        }
        phases[2].cost += c;
        phases[2].iterations += r.first;
    }
    solver.profile = nullptr;
    if (time_series_steps == 0) phases.pop_back();
    return phases;
}

std::unique_ptr<AbstractNewton> make_newton(ElectricalNetwork* network, bool goldstein, bool optimise) {
    if (goldstein) return std::make_unique<NewtonGoldstein>(network, optimise, 0.1, 0.9, true);
    return std::make_unique<Newton>(network, optimise);
}

void run_newton(const char* name, int buses, bool goldstein, double records) {
    std::unique_ptr<feeder::Feeder> f = feeder::build(options_for(buses));
    std::unique_ptr<AbstractNewton> solver;
    const Cost recording = measure::cost_of([&] { solver = make_newton(f->network.get(), goldstein, false); });
    const std::size_t before = solver->tape.size_op();
    const Cost optimisation = measure::cost_of([&] { solver->tape.optimize(""); });
    std::printf("%s\n  recording     %s  (%zu operators)\n  optimisation  %s  (%zu operators)  peak %7.1f MB\n",
                name, show(recording).c_str(), before, show(optimisation).c_str(), solver->tape.size_op(),
                peak_megabytes());

    const std::vector<Phase> phases = solve_phases(*solver, *f, true);
    print_parts(phases);
    print_memory(*solver, records);
    const Cost destruction = measure::cost_of([&] { solver.reset(); });
    std::printf("  destruction   %s  (resident afterwards %.1f MB)\n", show(destruction).c_str(), resident_megabytes());
}

// Returns the resident memory that building the feeder took, in MB.
double run_backward_forward(int buses) {
    std::unique_ptr<feeder::Feeder> f;
    const double at_start = resident_megabytes();
    const Cost build = measure::cost_of([&] { f = feeder::build(options_for(buses)); });
    const double records = resident_megabytes() - at_start;
    std::unique_ptr<BackwardForward> bf;
    const Cost construction = measure::cost_of([&] { bf = std::make_unique<BackwardForward>(f->network.get()); });
    std::printf("=== %d buses: %zu elements, %zu nodes, %lld variables, %lld parameters\n", buses,
                f->network->elements.size(), f->network->connections.size(),
                static_cast<long long>(bf->variables.size()), static_cast<long long>(bf->parameters.size()));
    std::printf("build           %s\n", show(build).c_str());
    std::printf("backward-forward\n  construction  %s\n", show(construction).c_str());
    std::pair<int, double> r;
    Cost c = measure::cost_of([&] { r = bf->solve_load_flow(1000, 1e-8); });
    print_result("solve", r, c);
    f->scale_loads(1.2);
    c = measure::cost_of([&] { r = bf->solve_load_flow(1000, 1e-8); });
    print_result("re-solve after updating every load", r, c);
    // A time series: one update of every load, then a solve to the tolerance.
    Cost steps;
    int sweeps = 0;
    for (int step = 0; step < time_series_steps; ++step) {
        f->scale_loads(series_factors[step % 5]);
        c = measure::cost_of([&] { r = bf->solve_load_flow(1000, 1e-8); });
        char what[64];
        std::snprintf(what, sizeof what, "time-series step %d (loads x %.2f)", step + 1, series_factors[step % 5]);
        print_result(what, r, c);
        steps += c;
        sweeps += r.first;
    }
    if (time_series_steps > 0)
        std::printf("  time-series step, mean  wall %9.2f ms  per sweep %7.2f ms\n", steps.wall / time_series_steps,
                    sweeps > 0 ? steps.wall / sweeps : 0.0);
    return records;
}

// The sweep over a time series as a quasi-static run makes it: one solve, then steps that each
// write new values into every load and re-solve to the tolerance. Only the solves are timed.
const int sweep_series_steps = 100;

double series_factor(int step, std::size_t load) {
    return 0.6 + 0.5 * std::sin(0.19 * step + 0.7 * static_cast<double>(load));
}

struct SweepFigures {
    double ms_per_step = 0.0;
    double sweeps_per_step = 0.0;
    double ns_per_element_sweep = 0.0;
    double allocations_per_sweep = 0.0;
};

SweepFigures run_sweep_series(const char* name, feeder::Feeder& f, std::FILE* dump) {
    BackwardForward bf(f.network.get());
    const std::size_t elements = f.network->elements.size();
    std::pair<int, double> r = bf.solve_load_flow(1000, 1e-8);
    std::printf("%s: %zu elements, %zu nodes; first solve %d sweeps, error %.3g\n", name, elements,
                f.network->connections.size(), r.first, r.second);
    double seconds = 0.0;
    long long sweeps = 0;
    unsigned long long allocations = 0;
    for (int step = 0; step < sweep_series_steps; ++step) {
        for (std::size_t l = 0; l < f.loads.size(); ++l) f.loads[l].scale(series_factor(step, l));
        const unsigned long long before = heap_allocations;
        const auto start = std::chrono::steady_clock::now();
        r = bf.solve_load_flow(1000, 1e-8);
        const auto end = std::chrono::steady_clock::now();
        allocations += heap_allocations - before;
        seconds += std::chrono::duration<double>(end - start).count();
        sweeps += r.first;
        if (dump != nullptr) std::fprintf(dump, "step %d: %d sweeps, error %a\n", step, r.first, r.second);
        if (!(r.second <= 1e-8)) std::printf("  step %d: no convergence (%d sweeps, error %.3g)\n", step, r.first, r.second);
    }
    SweepFigures out;
    out.ms_per_step = 1e3 * seconds / sweep_series_steps;
    out.sweeps_per_step = static_cast<double>(sweeps) / sweep_series_steps;
    out.ns_per_element_sweep = 1e9 * seconds / (static_cast<double>(sweeps) * static_cast<double>(elements));
    out.allocations_per_sweep = static_cast<double>(allocations) / static_cast<double>(sweeps);
    std::printf("  %d time-series steps: %.3f ms a step, %.2f sweeps a step, %.1f ns per element and sweep, "
                "%.2f heap allocations per sweep%s\n",
                sweep_series_steps, out.ms_per_step, out.sweeps_per_step, out.ns_per_element_sweep,
                out.allocations_per_sweep, counting_allocations ? "" : " (not counted here)");
    if (dump != nullptr) {
        std::fprintf(dump, "# %s\n", name);
        for (const auto& c : f.network->connections) {
            const std::complex<double> v = c->get_potential();
            std::fprintf(dump, "%a %a\n", v.real(), v.imag());
        }
    }
    return out;
}

void run_sweep_feeders(const char* dump_path) {
    std::FILE* dump = dump_path != nullptr ? std::fopen(dump_path, "w") : nullptr;
    // 2 kW a bus: the drops of a loaded feeder, so that a step takes several sweeps.
    feeder::Options o = options_for(1000);
    o.total_power = 2e6;
    std::unique_ptr<feeder::Feeder> synthetic = feeder::build(o);
    run_sweep_series("1,000 buses, four-wire lines (every second a shunt line), a load at every bus", *synthetic,
                     dump);
    const feeder::LvOptions lv_options;
    std::unique_ptr<feeder::Feeder> lv = feeder::build_lv(lv_options);
    const std::vector<int> parent = feeder::lv_parents(lv_options);
    std::vector<int> depth(parent.size(), 0);
    int deepest = 0;
    for (std::size_t k = 1; k < parent.size(); ++k) {
        depth[k] = depth[static_cast<std::size_t>(parent[k])] + 1;
        deepest = std::max(deepest, depth[k]);
    }
    char name[128];
    std::snprintf(name, sizeof name,
                  "European LV feeder shape: 906 buses %d levels deep, 905 three-wire cables, 55 single-phase loads",
                  deepest);
    run_sweep_series(name, *lv, dump);
    if (dump != nullptr) std::fclose(dump);
}

void run(int buses) {
    const double records = run_backward_forward(buses);
    run_newton("newton", buses, false, records);
    run_newton("newton-goldstein", buses, true, records);
    std::printf("peak memory %9.1f MB\n\n", peak_megabytes());
}
// The service-transformer feeder (build_service): its Newton-family solvers, as run_newton does for
// the radial feeders. The sweep takes no centre-tap unit.
void run_service_newton(const char* name, int units, bool goldstein) {
    std::unique_ptr<feeder::Feeder> f = feeder::build_service(units);
    std::unique_ptr<AbstractNewton> solver;
    const Cost recording = measure::cost_of([&] { solver = make_newton(f->network.get(), goldstein, true); });
    std::printf("%s\n  recording and optimisation  %s  (%zu operators)\n", name, show(recording).c_str(),
                solver->tape.size_op());
    const std::vector<Phase> phases = solve_phases(*solver, *f, false);
    for (const Phase& p : phases)
        std::printf("  %-18s wall per iteration %9.3f ms\n", p.name, p.cost.wall / (p.iterations > 0 ? p.iterations : 1));
    print_parts(phases);
}

void run_service(int units) {
    {
        const std::unique_ptr<feeder::Feeder> f = feeder::build_service(units);
        std::printf("=== service feeder, %d centre-tap units: %zu elements, %zu nodes\n", units,
                    f->network->elements.size(), f->network->connections.size());
    }
    run_service_newton("newton", units, false);
    run_service_newton("newton-goldstein", units, true);
    std::printf("peak memory %9.1f MB\n\n", peak_megabytes());
}
// The bounds' construction and evaluation beside the Newton solver's construction and solve, on a
// service feeder with a generator on one service bus in five: many sources, many units.
void run_bounds(int units) {
    const int generators = units / 5;
    std::unique_ptr<feeder::Feeder> f = feeder::build_service(units, 100, generators);
    std::printf("=== service feeder, %d units, %d generators: %zu elements, %zu nodes\n", units, generators,
                f->network->elements.size(), f->network->connections.size());
    const int repeats = 20;
    std::unique_ptr<VoltageBounds> bounds;
    const Cost built = measure::cost_of([&] {
        for (int k = 0; k < repeats; ++k) bounds = std::make_unique<VoltageBounds>(*f->network);
    });
    double sum = 0.0;
    const std::vector<double> parameters = f->network->get_initial_values().second;
    const Cost evaluated = measure::cost_of([&] {
        for (int k = 0; k < repeats; ++k) sum += bounds->node_bounds(parameters.data()).back();
    });
    std::unique_ptr<Newton> solver;
    const Cost construction = measure::cost_of([&] { solver = std::make_unique<Newton>(f->network.get(), true); });
    std::pair<int, double> done;
    const Cost solve = measure::cost_of([&] { done = solver->solve_load_flow(20, 1e-8); });
    std::printf("  bounds: construction %8.3f ms, evaluation %8.3f ms (mean of %d; %.0f V)\n", built.wall / repeats,
                evaluated.wall / repeats, repeats, sum / repeats);
    std::printf("  Newton: construction %8.1f ms, solve %8.1f ms (%d it, error %.1e)\n", construction.wall, solve.wall,
                done.first, done.second);
}
// A solve of the feeder, then the same feeder with what the run-away check has to judge hung off it:
// what the verdict costs beside a solve and an iteration (its Jacobian, factorisation and triangular
// solve, the first pattern work included). An island at 0.1 A is refused on the correction at the
// final state; star points whose currents vanish as 1/|U|^3 or fall off an exponential cut-off take
// Newton steps until they carry the potential out; a loose state short of a double root takes them
// until they settle there.
void run_confirmation(int buses) {
    feeder::Options options = options_for(buses);
    std::unique_ptr<feeder::Feeder> plain = feeder::build(options);
    Newton plain_solver(plain->network.get(), true);
    NewtonProfile profile;
    plain_solver.profile = &profile;
    std::pair<int, double> done;
    const Cost solve = measure::cost_of([&] { done = plain_solver.solve_load_flow(20, 1e-8); });
    const double iteration = 1e3 * (profile.jacobian.seconds + profile.factorisation.seconds +
                                    profile.triangular.seconds) / std::max(done.first, 1);
    std::printf("=== %d buses: solve at 1e-8 A %8.2f ms (%d it), an iteration's Jacobian, factorisation and solve "
                "%7.2f ms\n",
                buses, solve.wall, done.first, iteration);
    using Tail = feeder::Options::Tail;
    const struct {
        Tail tail;
        const char* what;
        double tolerance;
    } tails[] = {{Tail::island, "an island", 0.1},
                 {Tail::cubic_star, "a star whose balance falls as 1/|U|^3", 1e-4},
                 {Tail::cut_off_star, "a star of productions with a soft cut-off", 1e-4},
                 {Tail::double_root, "a star whose load flow is a double root at 5 kV", 0.1}};
    for (const auto& t : tails) {
        options.tail = t.tail;
        std::unique_ptr<feeder::Feeder> f = feeder::build(options);
        Newton solver(f->network.get(), true);
        NewtonProfile judged;
        solver.profile = &judged;
        const char* verdict = "converged";
        const Cost cost = measure::cost_of([&] {
            try {
                if (!(solver.solve_load_flow(100, t.tolerance).second <= t.tolerance)) verdict = "stopped at the limit";
            } catch (const std::runtime_error&) {
                verdict = "refused";
            }
        });
        std::printf("    with %s at %g A: %s in %8.2f ms (%ld it), of which the verdict %7.2f ms (%d Newton steps)\n",
                    t.what, t.tolerance, verdict, cost.wall, judged.factorisation.calls,
                    1e3 * judged.confirmation.seconds, solver.run_away_steps());
    }
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    bool service_only = false;  // --service alone runs no radial feeder
    bool sweep_only = false;
    const char* dump = nullptr;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--bounds") == 0) {
            for (int units : {1000, 2000, 4000, 8000})
                if (!measure::in_child([&] { run_bounds(units); })) return 1;
            for (int buses : {1000, 10000})
                if (!measure::in_child([&] { run_confirmation(buses); })) return 1;
            return 0;
        }
        if (std::strcmp(argv[k], "--sweep") == 0) {
            sweep_only = true;
            continue;
        }
        if (std::strcmp(argv[k], "--dump") == 0 && k + 1 < argc) {
            dump = argv[++k];
            continue;
        }
        if (std::strcmp(argv[k], "--steps") == 0 && k + 1 < argc) {
            time_series_steps = std::atoi(argv[++k]);
            continue;
        }
        if (std::strcmp(argv[k], "--service") == 0 && k + 1 < argc) {
            const int units = std::atoi(argv[++k]);
            if (!measure::in_child([&] { run_service(units); })) return 1;
            service_only = true;
            continue;
        }
        const int buses = std::atoi(argv[k]);
        if (buses <= 0) {
            std::fprintf(stderr, "usage: %s [--steps N] [buses...]\n", argv[0]);
            return 2;
        }
        sizes.push_back(buses);
    }
    if (sweep_only) return measure::in_child([&] { run_sweep_feeders(dump); }) ? 0 : 1;
    const bool default_sizes = sizes.empty() && !service_only;
    if (default_sizes) sizes = {100, 1000, 10000};
    for (int buses : sizes) {
        if (!measure::in_child([&] { run(buses); })) {
            std::printf("size %d failed\n", buses);
            return 1;
        }
    }
    if (default_sizes && !measure::in_child([&] { run_sweep_feeders(nullptr); })) return 1;
    if (default_sizes && !measure::in_child([&] { run_service(1000); })) return 1;
    return 0;
}
