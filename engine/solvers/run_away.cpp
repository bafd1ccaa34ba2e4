#include "solvers/run_away.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

namespace {
// The share of its potential that the correction at the final state takes back on an island: at a
// run-away about the whole of it. No load flow puts a potential on a part that no voltage reaches.
constexpr double island_share = 0.25;
// Settled: the correction is under this share of the potential, and got there by shrinking at least
// by `shrinking` in a step (a double root's corrections halve), or from a correction already lost in
// rounding; or the corrections shrank so `steady_steps` times in a row and what they can still add up
// to is under `reach_share` of the potential. A run-away's corrections keep their size or grow.
constexpr double settled_share = 1e-5;
constexpr double shrinking = 0.7;
constexpr double rounding_share = 1e-9;
constexpr int steady_steps = 3;
constexpr double reach_share = 1e-2;
// A load flow explains a potential beyond the bound when the steps settle within this factor of it,
// beyond the bound as well.
constexpr double near_factor = 4.0;
// Steps that carry a potential this many times out, two in a row, are a run-away, whatever follows: a
// single step may leap so far where the Jacobian is close to singular (along a curve of
// near-solutions, at a fold), and the next comes back.
constexpr double carried_out = near_factor * near_factor;
// Steps that carry a potential out, beyond the one returned, this many times in a row while their
// corrections keep at least `marching` of their size run away (an exponential cut-off takes a steady
// number of volts a step). Steps that climb back toward a load flow from within count not.
constexpr int march = 8;
constexpr double marching = 0.9;
// Steps that have not settled within `step_budget` go on, up to `drift_budget`, only while they drift
// on near-solutions: on a curve of them (inductive star loads on a capacitive earth) or between close
// roots, the corrections run long across the curve, the steps land off it and the next ones come back,
// where the currents balance one another, and may settle only after a hundred steps. Each suspect must
// come back, within the last `window` steps, to within `drifting_share` of its largest port current,
// at a potential within the near factor of the returned one and with that current within it too; a
// dip of the balance that no load flow ends keeps it above `balanced_share`, which decides at the end
// of the drift budget. A suspect through which nothing flows (the open end of a cable on the star
// point), next to those that carry current, has no currents to balance.
constexpr int step_budget = 30;
constexpr int drift_budget = 120;
constexpr int window = 15;
constexpr double drifting_share = 1e-2;
constexpr double balanced_share = 1e-3;
constexpr double nothing_flows = 1e-9;

double magnitude(const VectorXd& v, Eigen::Index k) { return std::hypot(v[k], v[k + 1]); }

double largest_current(const Connection& c) {
    double largest = 0.0;
    for (const Port* p : c.ports) largest = std::max(largest, std::abs(p->current));
    return largest;
}

}  // namespace

RunAwayCheck::RunAwayCheck(const ElectricalNetwork& network) : network_(network), bounds_(network) {}

bool RunAwayCheck::screen(const VectorXd& variables, const VectorXd& f, double tolerance, const double* parameters) {
    // The potentials of a load flow seldom lie far beyond what the sources of their part of the
    // network impose, carried through the ratios of the windings in front; a run-away node's potential
    // grew until the currents there fell under the tolerance, or until the currents of loads that pull
    // against one another (a consumption and a production on one star point) balanced within it. The
    // bound screens: a node half as high again is a suspect, whatever its balance; one closer to its
    // bound where its balance, weighed by its potential over the bound, exceeds 100 times the
    // tolerance (about the power of its loads over the bound at a run-away): a node with nothing on it
    // (the open end of a cable, a transformer's unloaded secondary) sits at its bound, or a little
    // beyond where a cable's charging current raises it. But resonance, windings whose sides share a
    // node and parts fed along other paths put true potentials beyond the bound too, so a suspect is
    // refused only once the state confirms it.
    const std::vector<double>& bounds_now = bounds_.node_bounds(parameters);
    suspects_.clear();
    Eigen::Index k = 0;
    for (std::size_t node = 0; node < network_.connections.size(); ++node) {
        const Connection* c = network_.connections[node].get();
        if (c->is_zero) continue;
        if (k + 1 >= variables.size()) break;
        const double bound = bounds_now[node];
        const double u = magnitude(variables, k);
        const double r = magnitude(f, k);
        k += 2;
        if (!(u > bound)) continue;
        const double largest = largest_current(*c);
        // Where no voltage reaches, the bound is but a scale: the nodes of a part with nothing on it
        // keep their start potentials, or any level where nothing holds them. There a node is a suspect
        // where its currents do not balance one another (what is left exceeds half the largest current
        // of its ports) and what is left is no rounding: a run-away stops with about the tolerance.
        const bool high =
            u > 1.5 * bound && (!bounds_.unfed(node) || (r > 0.5 * largest && r > 1e-3 * tolerance));
        if (high || r * (u / bound) > 100.0 * tolerance)
            suspects_.push_back({node, k - 2, u, bound, largest, 0.0, u, largest, r});
    }
    return !suspects_.empty();
}

void RunAwayCheck::confirm(VectorXd& variables, const VectorXd& f, NewtonStepper& stepper, const char* elsewhere,
                           const char* other_solver) {
    steps_ = 0;
    const auto highest = [this](auto&& blamed) {
        const Suspect* worst = nullptr;
        for (const Suspect& s : suspects_)
            if (blamed(s) && (worst == nullptr || s.potential > worst->potential)) worst = &s;
        return worst;
    };
    // A million times beyond the bound, rounding alone meets any balance and the correction sees
    // nothing (a free level drifted away, a constant current's |U|^2 overflowing): refused outright.
    if (const Suspect* s = highest([](const Suspect& x) { return x.bound > 0.0 && x.potential > 1e6 * x.bound; }))
        refuse(*s, Verdict::run_away, elsewhere, other_solver);
    // Where nothing fixes the level of a part that a voltage reaches, its potentials may stand anywhere,
    // beyond the bound as well, and its Jacobian is singular but for rounding, which sends corrections
    // and steps anywhere along that level: the million times above are all that tells there.
    const auto level_free = [this](const Suspect& x) { return !bounds_.held(x.node) && !bounds_.unfed(x.node); };
    suspects_.erase(std::remove_if(suspects_.begin(), suspects_.end(), level_free), suspects_.end());
    if (suspects_.empty()) return;
    // Where the Jacobian cannot be factorised, the screen's verdict stands.
    VectorXd dx;
    if (!stepper.correction(f, dx))
        refuse(*highest([](const Suspect&) { return true; }), Verdict::run_away, elsewhere, other_solver);
    for (Suspect& s : suspects_) {
        s.correction = magnitude(dx, s.variable);
        spdlog::debug("Run-away suspect: node {} at {:.6g} V, bound {:.6g} V{}{}, correction {:.3g} of it", s.node,
                      s.potential, s.bound, bounds_.unfed(s.node) ? ", unfed" : "",
                      bounds_.held(s.node) ? "" : ", its level free", s.correction / s.potential);
    }
    if (const Suspect* s = highest([this](const Suspect& x) {
            return bounds_.unfed(x.node) && !(x.correction < island_share * x.potential);
        }))
        refuse(*s, Verdict::run_away, elsewhere, other_solver);
    // A correction lost in rounding at the final state is no run-away's: theirs take back a share of
    // the potential (an exponential cut-off's, its length over the potential, far above rounding
    // wherever the currents have not underflowed).
    if (std::all_of(suspects_.begin(), suspects_.end(),
                    [](const Suspect& s) { return s.correction <= rounding_share * s.potential; })) {
        spdlog::debug("Run-away check: settled at the final state");
        return;
    }

    // The steps go on the solver's own variables, which the records are linked to; they and the port
    // currents of the elements at the suspects' nodes are put back as they were, bit for bit.
    touched_.clear();
    for (const Suspect& s : suspects_)
        for (const Port* p : network_.connections[s.node]->ports) touched_.push_back(p->element);
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    struct Restore {
        VectorXd& variables;
        const VectorXd kept;
        const std::vector<Element*>& elements;
        std::vector<std::complex<double>> currents;
        Restore(VectorXd& v, const std::vector<Element*>& touched) : variables(v), kept(v), elements(touched) {
            for (const Element* e : elements)
                for (const Port& p : e->ports) currents.push_back(p.current);
        }
        ~Restore() {
            std::copy(kept.data(), kept.data() + kept.size(), variables.data());
            // The elements keep nothing else of a computation (a load's phase currents are its ports').
            auto current = currents.begin();
            for (Element* e : elements)
                for (Port& p : e->ports) p.current = *current++;
        }
        Restore(const Restore&) = delete;
        Restore& operator=(const Restore&) = delete;
    };
    Verdict verdict;
    {
        Restore restore(variables, touched_);
        verdict = walk(variables, f, std::move(dx), stepper);
    }
    if (verdict == Verdict::load_flow) return;
    refuse(suspects_[blamed_], verdict, elsewhere, other_solver);
}

void RunAwayCheck::compute_suspect_currents() {
    for (Element* e : touched_) e->compute_currents(false);
}

void RunAwayCheck::measure(const VectorXd& variables, const VectorXd& f, const VectorXd& dx) {
    for (Suspect& s : suspects_) {
        s.potential_now = magnitude(variables, s.variable);
        s.correction = magnitude(dx, s.variable);
        s.residual_now = magnitude(f, s.variable);
        s.current_now = largest_current(*network_.connections[s.node]);
    }
}

RunAwayCheck::Verdict RunAwayCheck::walk(VectorXd& variables, VectorXd f, VectorXd dx, NewtonStepper& stepper) {
    // At a load flow the Newton steps settle: their corrections shrink, quadratically once close, at
    // about half a step toward a double root, until rounding stalls them. A run-away's steps carry
    // the potential out instead, at any rate: twice as far at each step where the currents fall as
    // 1/|U|, 3/2 for 1/|U|^2, 4/3 for 1/|U|^3, a steady number of volts for an exponential cut-off.
    // Toward a load flow far out the steps grow the potential as well before they settle, and at a
    // loose tolerance the final state may lie in a dip of the balance, far from any load flow.
    const std::size_t n = suspects_.size();
    std::vector<double> previous(n, 0.0), previous_potential(n, 0.0);
    std::vector<int> marched(n, 0);  // steps in a row that carried the potential out
    std::vector<int> shrunk(n, 0);   // steps in a row whose correction shrank
    std::vector<int> far_out(n, 0);  // steps in a row beyond the carried-out factor
    // A verdict that no one suspect decides names the one that stood highest.
    blamed_ = 0;
    for (std::size_t i = 1; i < n; ++i)
        if (suspects_[i].potential > suspects_[blamed_].potential) blamed_ = i;
    for (std::size_t i = 0; i < n; ++i) {
        suspects_[i].potential_now = suspects_[i].potential;
        suspects_[i].current_now = suspects_[i].current;
    }
    // The balance of each suspect over the last steps, where it stood near (else infinite), by step.
    std::vector<double> balances(n * window, HUGE_VAL);
    double carried = 0.0;
    for (const Suspect& s : suspects_) carried = std::max(carried, s.current);
    // The worst suspect's best balance over the window.
    const auto drift_balance = [&] {
        double worst = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!(suspects_[i].current > nothing_flows * carried)) continue;
            const auto first = balances.begin() + static_cast<std::ptrdiff_t>(i * window);
            worst = std::max(worst, *std::min_element(first, first + window));
        }
        return worst;
    };
    for (int step = 0;; ++step) {
        for (std::size_t i = 0; i < n; ++i) {
            const Suspect& s = suspects_[i];
            spdlog::debug("Run-away check, step {}: node {} at {:.6g} V ({:.3g} of its potential), correction {:.3g} "
                          "of it, balance {:.3g} A of {:.3g} A",
                          step, s.node, s.potential_now, s.potential_now / s.potential,
                          s.correction / s.potential_now, s.residual_now, s.current_now);
        }
        if (step > 0) {
            bool settled = true;
            for (std::size_t i = 0; i < n; ++i) {
                const Suspect& s = suspects_[i];
                if (s.bound > 0.0 && s.potential_now > 1e6 * s.bound) {
                    blamed_ = i;
                    return Verdict::run_away;
                }
                shrunk[i] = s.correction <= shrinking * previous[i] ? shrunk[i] + 1 : 0;
                const bool at_rounding = s.correction <= settled_share * s.potential_now &&
                                         (shrunk[i] > 0 || previous[i] <= rounding_share * previous_potential[i]);
                // Shrinking at a steady rate, the steps still to come add up to less than
                // correction * shrinking / (1 - shrinking).
                const bool steady = shrunk[i] >= steady_steps &&
                                    s.correction * shrinking / (1.0 - shrinking) <= reach_share * s.potential_now;
                settled = settled && (at_rounding || steady);
            }
            if (settled) {
                for (std::size_t i = 0; i < n; ++i) {
                    const Suspect& s = suspects_[i];
                    const bool near = s.potential_now > s.bound && s.potential_now <= near_factor * s.potential &&
                                      near_factor * s.potential_now >= s.potential;
                    if (!near) {
                        blamed_ = i;
                        settled_at_ = s.potential_now;
                        spdlog::debug("Run-away check: settled away from the final state in {} steps", step);
                        return Verdict::stopped_away;
                    }
                }
                spdlog::debug("Run-away check: settled near the final state in {} steps", step);
                return Verdict::load_flow;
            }
            for (std::size_t i = 0; i < n; ++i) {
                const Suspect& s = suspects_[i];
                const bool out = s.potential_now > previous_potential[i] && s.potential_now > s.potential &&
                                 s.correction >= marching * previous[i];
                marched[i] = out ? marched[i] + 1 : 0;
                far_out[i] = s.potential_now > carried_out * s.potential ? far_out[i] + 1 : 0;
                if (far_out[i] == 2 || marched[i] == march) {
                    blamed_ = i;
                    spdlog::debug("Run-away check: carried out in {} steps", step);
                    return Verdict::run_away;
                }
                const bool near = s.potential_now <= near_factor * s.potential &&
                                  near_factor * s.potential_now >= s.potential &&
                                  near_factor * s.current_now >= s.current;
                balances[i * window + static_cast<std::size_t>(step % window)] =
                    near ? s.residual_now / s.current_now : HUGE_VAL;
            }
            if (step >= step_budget) {
                const double balance = drift_balance();
                if (balance > drifting_share || step == drift_budget) {
                    spdlog::debug("Run-away check: no settling in {} steps; balance near the final state down to {:.3g} "
                                  "of the currents",
                                  step, balance);
                    return balance <= balanced_share ? Verdict::load_flow : Verdict::run_away;
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            previous[i] = suspects_[i].correction;
            previous_potential[i] = suspects_[i].potential_now;
        }
        variables -= dx;
        ++steps_;
        stepper.residuals(f);
        if (!f.allFinite() || !variables.allFinite() || !stepper.correction(f, dx)) return Verdict::run_away;
        compute_suspect_currents();
        measure(variables, f, dx);
    }
}

void RunAwayCheck::refuse(const Suspect& s, Verdict verdict, const char* elsewhere, const char* other_solver) const {
    const Connection* node = network_.connections[s.node].get();
    // Named by the first listed element with a port there.
    auto name = [&]() -> std::string {
        for (std::size_t position = 0; position < network_.elements.size(); ++position) {
            const Element& e = *network_.elements[position];
            for (std::size_t port = 0; port < e.ports.size(); ++port)
                if (e.ports[port].connection.get() == node && e.is_connected(port))
                    return fmt::format("the node of port {} of the {} at position {}", port, e.kind_name(), position);
        }
        return "a node";
    };
    if (verdict == Verdict::stopped_away)
        throw std::runtime_error(fmt::format(
            "1 The potential of {} stopped at {:.3g} V, far beyond what the sources give, only because the tolerance "
            "let the solve stop away from the load flow: Newton's steps from there settle on one at {:.3g} V. Tighten "
            "the tolerance, or try {}. ",
            name(), s.potential, settled_at_, other_solver));
    const std::string what = fmt::format(
        "1 The potential of {} ran away to {:.3g} V, far beyond what the sources give: the tolerance was met "
        "there only because the currents vanish, or are lost to rounding, at such a potential, or nearly balance "
        "in a dip that no load flow ends. ",
        name(), s.potential);
    // No solver solves an island; a star point that nothing earths may have a solution elsewhere.
    if (bounds_.unfed(s.node))
        throw std::runtime_error(
            what +
            "No source feeds that node's part of the network (an island, such as one behind an open switch, or a "
            "part whose sources impose no voltage): its loads have no load flow, whatever the solver or the start. "
            "Take the island out of the network or join it to a source. ");
    throw std::runtime_error(fmt::format(
        "{}Loads on a star point that nothing earths, or only a high impedance, may have a load flow that these "
        "steps do not reach. Earth the star point, or {}. ",
        what, elsewhere));
}
