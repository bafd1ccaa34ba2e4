// Threads that each build and solve networks of their own, against the same work done on one
// thread; and a solver's refusal of a call from a second thread while it works.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../benchmarks/feeder.hpp"
#include "solver_test_support.hpp"

namespace {
using feeder::Complex;

// Which solvers each round builds: one Newton-family kind twice, the sweep twice, or for mix the
// three kinds in turn.
enum class Work { newton, newton_goldstein, sweep, mix };

// What one task produced: every number it read, and the message of every failure, in order.
struct Outcome {
    // Every read flattened in the order it was taken, complex numbers as real part then imaginary
    // part, so two outcomes match only if every read matches at the same position.
    std::vector<double> values;
    // The what() of each caught exception, one per line; empty when every solve returned.
    std::string failures;

    void add(double v) { values.push_back(v); }
    void add(const Complex& z) {
        values.push_back(z.real());
        values.push_back(z.imag());
    }
};

// Potentials first, then each element's port currents in the network's element order, so a task
// run alone and the same task run on a thread record in the same order.
void record_solution(const feeder::Feeder& f, Outcome& out) {
    for (const Complex& u : node_potentials(*f.network)) out.add(u);
    for (const Element* e : f.network->elements)
        for (const Port& p : e->ports) out.add(p.current);
}

// Records iterations and error before the solution; a throw skips the solution reads, and the
// message goes to failures, so a solve that fails the same way in both runs still compares equal.
void record_solve(AbstractSolver& solver, SolverKind kind, const feeder::Feeder& f, Outcome& out) {
    try {
        const auto [iterations, error] = solve_tightly(solver, kind);
        out.add(iterations);
        out.add(error);
        record_solution(f, out);
    } catch (const std::exception& e) {
        out.failures += e.what();
        out.failures += '\n';
    }
}

void record_newton_reads(AbstractNewton& solver, Outcome& out) {
    const VectorXd f = solver.get_residuals();
    for (Eigen::Index k = 0; k < f.size(); ++k) out.add(f[k]);
    const Eigen::SparseMatrix<double> j = solver.compute_jacobian();
    // Entries are taken in Eigen's compressed storage order, so the two runs' values line up only
    // if they share the same sparsity pattern, which the size check in the test also covers.
    for (Eigen::Index k = 0; k < j.nonZeros(); ++k) out.add(j.valuePtr()[k]);
    // Only the sizes of the two lists are recorded, not their contents.
    const auto [columns, rows] = solver.analyse_jacobian();
    out.add(static_cast<double>(columns.size()));
    out.add(static_cast<double>(rows.size()));
}

// The solvers one round of a task builds in turn on its network.
std::vector<SolverKind> round_solvers(Work work, int round) {
    // Mix breaks out of the switch to the rotating choice below.
    switch (work) {
        case Work::newton:
            return {SolverKind::newton, SolverKind::newton};
        case Work::newton_goldstein:
            return {SolverKind::newton_goldstein, SolverKind::newton_goldstein};
        case Work::sweep:
            return {SolverKind::backward_forward, SolverKind::backward_forward};
        case Work::mix:
            break;
    }
    const SolverKind turn[] = {SolverKind::newton, SolverKind::backward_forward, SolverKind::newton_goldstein};
    // For round 0 this gives Newton then the sweep, round 1 the sweep then Newton-Goldstein, round
    // 2 Newton-Goldstein then Newton, so three rounds put each kind first once.
    return {turn[round % 3], turn[(round + 1) % 3]};
}

// Rounds of: a new feeder, a solver built and solved, the loads updated in place and solved again,
// the Newton family's residuals, Jacobian and diagnosis read, the solver dropped, a second solver on
// the same network solved and dropped, the network dropped.
Outcome run_task(Work work, int seed, int rounds) {
    Outcome out;
    for (int round = 0; round < rounds; ++round) {
        feeder::Options options;
        // Between 5 and 12 buses; for seed 2, round 1 it is 5 + 7 % 8 = 12.
        options.buses = 5 + (3 * seed + round) % 8;
        options.branching = 1 + seed % 3;
        // Rotates which load kind comes first, differing by task and round.
        std::rotate(options.load_kinds.begin(), options.load_kinds.begin() + (seed + round) % 6,
                    options.load_kinds.end());
        const bool newton_only = work == Work::newton || work == Work::newton_goldstein;
        // Flexible loads are added only for Newton-only tasks with odd seeds.
        if (newton_only && seed % 2 == 1) options.load_kinds.push_back(feeder::LoadKind::flexible);
        std::unique_ptr<feeder::Feeder> f = feeder::build(options);
        const std::vector<SolverKind> kinds = round_solvers(work, round);
        {
            // This solver lives in the braces and is destroyed before the second solver is built
            // on the same network.
            std::unique_ptr<AbstractSolver> solver = make_solver(kinds[0], f->network.get());
            record_solve(*solver, kinds[0], *f, out);
            // The factor is 1.05 to 1.20; seed 3 gives 1 + 0.05 × 4 = 1.2.
            f->scale_loads(1.0 + 0.05 * (seed % 4 + 1));
            record_solve(*solver, kinds[0], *f, out);
            // dynamic_cast gives null for the sweep, so only Newton-family solvers add these
            // reads.
            if (auto* newton = dynamic_cast<AbstractNewton*>(solver.get())) record_newton_reads(*newton, out);
        }
        // Built on the network as the first solver left it, with the loads already scaled.
        std::unique_ptr<AbstractSolver> second = make_solver(kinds[1], f->network.get());
        record_solve(*second, kinds[1], *f, out);
    }
    return out;
}

struct ThreadsCase {
    std::string what;
    std::vector<Work> works;  // one thread each
    // How many times run_task repeats its round per thread.
    int rounds;
};

// Gives each case its description as its printed name in test output.
void PrintTo(const ThreadsCase& c, std::ostream* os) { *os << c.what; }

class EveryThreadItsOwnNetwork : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(EveryThreadItsOwnNetwork, GivesTheBitsOfOneThread) {
    const ThreadsCase& c = GetParam();
    const std::size_t n = c.works.size();
    std::vector<Outcome> alone(n);
    // Each task runs alone first, with seed t, the same seed its thread uses below.
    for (std::size_t t = 0; t < n; ++t) alone[t] = run_task(c.works[t], static_cast<int>(t), c.rounds);

    std::vector<Outcome> together(n);
    std::mutex mutex;
    std::condition_variable start;
    // Threads that reached the barrier; read and written only under the mutex.
    std::size_t ready = 0;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < n; ++t) {
        // t is copied so each thread keeps its own index; each writes only together[t], a distinct
        // element, so the writes need no lock.
        threads.emplace_back([&, t] {
            {
                // Every thread starts its work at once, so that they overlap as much as they can.
                std::unique_lock<std::mutex> lock(mutex);
                // The last thread to arrive wakes the others; the predicate also lets a thread
                // that arrives after the notification pass straight through.
                if (++ready == n) start.notify_all();
                start.wait(lock, [&] { return ready == n; });
            }
            together[t] = run_task(c.works[t], static_cast<int>(t), c.rounds);
        });
    }
    // All threads are joined before any outcome is read.
    for (std::thread& thread : threads) thread.join();

    for (std::size_t t = 0; t < n; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(together[t].failures, alone[t].failures);
        // Sizes are asserted first so the loop below never indexes past either vector; each value
        // is then compared exactly, and the first mismatch stops checking this thread.
        ASSERT_EQ(together[t].values.size(), alone[t].values.size());
        for (std::size_t k = 0; k < alone[t].values.size(); ++k)
            ASSERT_EQ(together[t].values[k], alone[t].values[k]) << "value " << k;
        // Keeps two empty outcomes from passing as equal.
        EXPECT_FALSE(alone[t].values.empty());
    }
}

// The mix case runs three rounds so that each solver kind comes first once.
const ThreadsCase threads_cases[] = {
    {"eight threads on Newton", std::vector<Work>(8, Work::newton), 2},
    {"eight threads on Newton-Goldstein", std::vector<Work>(8, Work::newton_goldstein), 2},
    {"eight threads on the sweep", std::vector<Work>(8, Work::sweep), 2},
    {"eight threads mixing the three solvers on one network",
     std::vector<Work>(8, Work::mix), 3},
    {"Newton, Newton-Goldstein, the sweep and mixes side by side",
     {Work::newton, Work::newton_goldstein, Work::sweep, Work::mix, Work::mix, Work::sweep, Work::newton_goldstein,
      Work::newton},
     2},
};

INSTANTIATE_TEST_SUITE_P(Threads, EveryThreadItsOwnNetwork, ::testing::ValuesIn(threads_cases),
                         described_case<ThreadsCase>);

// Stops the first thread that reaches it, while armed, until it is opened.
class Gate {
public:
    // Arming lets exactly the next pass() stop; earlier or later passes return at once.
    void arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
    }
    // Disarms before waiting so only the first thread to arrive stops; waiting_ tells
    // wait_for_arrival, and since open_ never resets, once opened nothing blocks again.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_) return;
        armed_ = false;
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    // Returns only after some thread is stopped in pass().
    void wait_for_arrival() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return waiting_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool waiting_ = false;
    bool open_ = false;
};

// A load that stops at its gate where a solve is sure to be at work: in the sweep's backward step,
// and in the port currents a Newton-family solve computes after its loop.
class GatedLoad : public PowerLoad {
public:
    GatedLoad(int n, const Complex* powers, Gate& gate) : PowerLoad(n, powers), gate_(gate) {}
    // Only the double-valued computation stops; calls with on_tape set pass straight through.
    void compute_currents(bool on_tape) override {
        if (!on_tape) gate_.pass();
        PowerLoad::compute_currents(on_tape);
    }
    void backward_step() override {
        gate_.pass();
        PowerLoad::backward_step();
    }

private:
    Gate& gate_;
};

// A source, a line and the gated load.
struct GatedNetwork {
    // Declared before network, so the network is destroyed first while the elements it points to
    // still exist.
    std::vector<std::unique_ptr<Element>> owned;
    std::unique_ptr<ElectricalNetwork> network;

    explicit GatedNetwork(Gate& gate) {
        const std::vector<Complex> u = feeder::nominal_voltages();
        const std::vector<Complex> z = feeder::section_impedance();
        // Both buses start at the three nominal phase voltages with the fourth conductor at zero.
        const Complex start[4] = {u[0], u[1], u[2], 0.0};
        const Complex powers[3] = {{4e3, 1e3}, {3e3, 1.5e3}, {5e3, 0.5e3}};
        auto* source = add(std::make_unique<VoltageSource>(4, u.data()));
        auto* reference = add(std::make_unique<PotentialRef>());
        auto* bus1 = add(std::make_unique<Bus>(4, start));
        auto* line = add(std::make_unique<SimplifiedLine>(4, z.data()));
        auto* bus2 = add(std::make_unique<Bus>(4, start));
        auto* load = add(std::make_unique<GatedLoad>(4, powers, gate));
        for (int c = 0; c < 4; ++c) {
            feeder::join(bus1->ports[c], source->ports[c]);
            feeder::join(bus1->ports[c], *line->side1[c]);
            feeder::join(bus2->ports[c], *line->side2[c]);
            feeder::join(bus2->ports[c], load->ports[c]);
        }
        // Only bus1's fourth conductor is held at zero.
        feeder::join(bus1->ports[3], reference->ports[0]);
        std::vector<Element*> list;
        for (auto& e : owned) list.push_back(e.get());
        network = std::make_unique<ElectricalNetwork>(std::move(list));
    }

    // Moves ownership into owned and hands back the raw pointer for wiring.
    template <class T>
    T* add(std::unique_ptr<T> e) {
        T* raw = e.get();
        owned.push_back(std::move(e));
        return raw;
    }
};

const char* const busy_message =
    "the solver is busy on another thread: a solver, its network and their elements are used by one thread at a "
    "time";

class BusySolver : public ::testing::TestWithParam<SolverKind> {};

TEST_P(BusySolver, RefusesEveryCallFromAnotherThreadAndChangesNothing) {
    const SolverKind kind = GetParam();
    // Never armed, so the reference solve never stops.
    Gate unused;
    GatedNetwork reference_network(unused);
    std::unique_ptr<AbstractSolver> reference = make_solver(kind, reference_network.network.get());
    const std::pair<int, double> expected = solve_tightly(*reference, kind);

    Gate gate;
    GatedNetwork gated(gate);
    std::unique_ptr<AbstractSolver> solver = make_solver(kind, gated.network.get());
    // Armed before the worker starts so that the worker's own solve is the first to reach the
    // gate.
    gate.arm();
    std::pair<int, double> result;
    std::thread worker([&] { result = solve_tightly(*solver, kind); });
    // From here the worker is stopped inside its solve, so every call below comes from a second
    // thread while the solver is busy.
    gate.wait_for_arrival();

    // Copies taken while the worker is stopped, to show the refused calls change nothing.
    const VectorXd variables = solver->variables;
    const VectorXd parameters = solver->parameters;
    const std::vector<double> zeros(static_cast<std::size_t>(variables.size()), 0.0);
    std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"solve_load_flow", [&] { solver->solve_load_flow(10, 1e-9); }},
        {"reset_inputs", [&] { solver->reset_inputs(); }},
        {"set_variables", [&] { solver->set_variables(zeros.data()); }},
        {"get_variables", [&] { std::vector<double> out(zeros.size()); solver->get_variables(out.data()); }},
    };
    const std::filesystem::path prefix = std::filesystem::temp_directory_path() / "lfe_busy_solver_export";
    if (auto* newton = dynamic_cast<AbstractNewton*>(solver.get())) {
        std::vector<double> dense(static_cast<std::size_t>(variables.size() * variables.size()));
        // Captures copy the solver pointer and prefix, so the calls do not depend on locals going
        // out of scope.
        calls.push_back({"get_residuals", [=] { newton->get_residuals(); }});
        calls.push_back({"compute_jacobian", [=] { newton->compute_jacobian(); }});
        calls.push_back({"dense_jacobian", [=, &dense] { newton->dense_jacobian(dense.data()); }});
        calls.push_back({"save_matrix", [=] { newton->save_matrix(prefix.string()); }});
        calls.push_back({"analyse_jacobian", [=] { newton->analyse_jacobian(); }});
    }
    for (const auto& [name, call] : calls) EXPECT_EQ(error_of(call), busy_message) << name;
    // A refused save_matrix must not have written its file.
    EXPECT_FALSE(std::filesystem::exists(prefix.string() + ".mtx"));
    EXPECT_TRUE(solver->variables == variables);
    EXPECT_TRUE(solver->parameters == parameters);

    // Meanwhile a sweep on a network of its own runs to its end: the sweep takes no lock that a
    // Newton-family solve holds.
    auto sweep = std::async(std::launch::async, [] {
        std::unique_ptr<feeder::Feeder> f = feeder::build(feeder::Options{});
        BackwardForward other(f->network.get());
        return other.solve_load_flow(500, 1e-11).first;
    });
    // Waits at most two minutes, and the gate opens afterwards whatever happened, so the worker
    // can never hang the test.
    const bool swept = sweep.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    gate.open();
    worker.join();
    EXPECT_TRUE(swept) << "a sweep waited for a Newton-family solve on another network";
    EXPECT_GT(sweep.get(), 0);

    // The refused calls left the solve as it would have been alone.
    EXPECT_EQ(result, expected);
    // The gated solve ends as the undisturbed reference solve did.
    EXPECT_EQ(node_potentials(*gated.network), node_potentials(*reference_network.network));
    // And the solver takes calls again.
    EXPECT_EQ(solver->solve_load_flow(10, 1e-9).first, kind == SolverKind::backward_forward ? 1 : 0);
}

// One instance for each solver kind.
INSTANTIATE_TEST_SUITE_P(Threads, BusySolver, ::testing::ValuesIn(all_solver_kinds), solver_param_name);

}  // namespace
