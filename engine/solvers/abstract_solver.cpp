#include "solvers/abstract_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <spdlog/fmt/fmt.h>

AbstractSolver::AbstractSolver(ElectricalNetwork* network_) : network(network_) {
    // Before anything is bound: a refused solver changes nothing.
    network->check_topology();
}

AbstractSolver::~AbstractSolver() {
    // Only the links into this solver's vectors go: another solver may have bound some records since.
    if (network != nullptr && binding_key() != nullptr) network->unbind(variables, parameters);
}

const double* AbstractSolver::binding_key() const {
    if (variables.size() > 0) return variables.data();
    if (parameters.size() > 0) return parameters.data();
    return nullptr;
}

AbstractSolver::Busy::Busy(const AbstractSolver& solver) : solver_(solver), outermost_(false) {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id idle;
    if (solver_.worker_.compare_exchange_strong(idle, self, std::memory_order_acquire)) {
        outermost_ = true;
        return;
    }
    if (idle != self)
        throw std::runtime_error(
            "the solver is busy on another thread: a solver, its network and their elements are used by one "
            "thread at a time");
}

AbstractSolver::Busy::~Busy() {
    if (outermost_) solver_.worker_.store(std::thread::id(), std::memory_order_release);
}

void AbstractSolver::reset_inputs() {
    Busy busy(*this);
    variables = initial_variables;
}

void AbstractSolver::set_variables(const double* values) {
    Busy busy(*this);
    std::copy(values, values + variables.size(), variables.data());
}

void AbstractSolver::get_variables(double* out) const {
    Busy busy(*this);
    std::copy(variables.data(), variables.data() + variables.size(), out);
}

void AbstractSolver::load_initial_values() {
    const auto [x0, p0] = network->get_initial_values();
    variables = Eigen::Map<const VectorXd>(x0.data(), static_cast<Eigen::Index>(x0.size()));
    parameters = Eigen::Map<const VectorXd>(p0.data(), static_cast<Eigen::Index>(p0.size()));
}

BackwardForward::BackwardForward(ElectricalNetwork* network_) : AbstractSolver(network_), plan(*network_) {
    load_initial_values();
    // Binding takes differentiable vectors; nothing is recorded, so these are plain constants.
    ADVector ax(variables.data(), variables.data() + variables.size());
    ADVector ap(parameters.data(), parameters.data() + parameters.size());
    network->bind(ax, variables, ap, parameters);
    initial_variables = variables;
}

namespace {
bool is_nan(const std::complex<double>& z) { return std::isnan(z.real()) || std::isnan(z.imag()); }
bool is_finite(const std::complex<double>& z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
// The elements are scattered over the heap: their objects, then their ports, then their ports'
// nodes are asked for a few steps before they are needed, each stage once the one before has had
// time to arrive.
void prefetch_object(const Element* e) { prefetch_range(e, reinterpret_cast<const char*>(e) + 128); }
void prefetch_ports(const Element* e) {
    prefetch_vector(e->ports);
    e->prefetch_step_data();
}
void prefetch_nodes(const Element* e) {
    for (const Port& p : e->ports) {
        const Connection* node = p.connection.get();
        prefetch(&node->potential);
        prefetch(&node->is_zero);
    }
}
template <class Element>
void prefetch_ahead(std::size_t j, std::size_t count, Element element) {
    if (j + 8 < count) prefetch_object(element(j + 8));
    if (j + 4 < count) prefetch_ports(element(j + 4));
    if (j + 2 < count) prefetch_nodes(element(j + 2));
}
// x - x is 0 for a finite x and NaN otherwise: one sum tells whether every current is finite.
bool currents_finite(const std::vector<Port>& ports) {
#if defined(__GNUC__)
    // Both parts of a current at once.
    typedef double pair __attribute__((vector_size(16)));
    pair probe = {0.0, 0.0};
    for (const Port& p : ports) {
        pair c;
        std::memcpy(&c, &p.current, sizeof c);
        probe += c - c;
    }
    return probe[0] == 0.0 && probe[1] == 0.0;
#else
    double probe = 0.0;
    for (const Port& p : ports) probe += (p.current.real() - p.current.real()) + (p.current.imag() - p.current.imag());
    return probe == 0.0;
#endif
}
[[noreturn]] void throw_nan(int sweep) {
    throw std::runtime_error(fmt::format("2 NaN value encountered at iteration {}. ", sweep));
}
}  // namespace

std::pair<int, double> BackwardForward::solve_load_flow(int max_iterations, double tolerance) {
    Busy busy(*this);
    network->check_topology();
    plan.check_structure();
    const std::vector<Element*>& elements = plan.order(*network);
    // Ports of a detached element still on a node (joined again in part) must show the steps nothing.
    network->clear_detached_currents();
    const bool planned_checks = plan.potential_checks(elements.size());
    // Elements trust what they derived from their parameters only while this solve lasts.
    struct Sweeping {
        const std::vector<Element*>& elements;
        explicit Sweeping(const std::vector<Element*>& list) : elements(list) {
            std::size_t started = 0;
            try {
                for (; started < elements.size(); ++started) elements[started]->sweeping(true);
            } catch (...) {
                for (std::size_t k = 0; k <= started && k < elements.size(); ++k) elements[k]->sweeping(false);
                throw;
            }
        }
        ~Sweeping() {
            for (Element* e : elements) e->sweeping(false);
        }
        Sweeping(const Sweeping&) = delete;
        Sweeping& operator=(const Sweeping&) = delete;
    } sweeping(elements);
    int i = 0;
    double error = 0.0;
    bool infinite_current = false;
    do {
        ++i;
        error = 0.0;
        // A NaN current at a node whose elements report no change (a reference's) would otherwise
        // pass for convergence. Each element's currents are checked while still in cache. An infinite
        // one may still come right (a load on a node a source has not imposed yet): it fails only if
        // it is left in the result, where the balance check would take it for balanced.
        bool nan_current = false;
        infinite_current = false;
        const auto step_backward = [&](Element* e) {
            e->backward_step();
            // One test for the element, the ports looked at one by one only when it fails.
            if (currents_finite(e->ports)) return;
            for (const Port& p : e->ports) {
                if (is_finite(p.current)) continue;
                infinite_current = true;
                nan_current |= is_nan(p.current);
            }
        };
        {
            // In reverse order; after the first sweep only the elements whose currents may change.
            const std::vector<std::size_t>* positions =
                planned_checks && i > 1 ? &plan.later_backward_positions() : nullptr;
            const std::size_t count = positions != nullptr ? positions->size() : elements.size();
            const auto at = [&](std::size_t j) {
                const std::size_t k = count - 1 - j;
                return elements[positions != nullptr ? (*positions)[k] : k];
            };
            for (std::size_t j = 0; j < count; ++j) {
                prefetch_ahead(j, count, at);
                step_backward(at(j));
            }
        }
        // Likewise every node of an element must hold a finite potential after its step.
        bool bad_potential = false;
        if (planned_checks && i > 1) {
            // Only the steps that do something, and the nodes they moved.
            const std::vector<std::size_t>& positions = plan.later_forward_positions();
            for (std::size_t j = 0; j < positions.size(); ++j) {
                const std::size_t u = positions[j];
                prefetch_ahead(j, positions.size(), [&](std::size_t k) { return elements[positions[k]]; });
                const double r = elements[u]->forward_step();
                if (!std::isnan(error) && (r > error || std::isnan(r))) error = r;
                const auto [begin, end] = plan.nodes_to_check(u, false);
                double probe = 0.0;
                for (auto node = begin; node != end; ++node) {
                    const std::complex<double> v = (*node)->get_potential();
                    probe += (v.real() - v.real()) + (v.imag() - v.imag());
                }
                bad_potential |= probe != 0.0;
            }
        } else {
            for (std::size_t u = 0; u < elements.size(); ++u) {
                Element* e = elements[u];
                prefetch_ahead(u, elements.size(), [&](std::size_t k) { return elements[k]; });
                const double r = e->forward_step();
                if (!std::isnan(error) && (r > error || std::isnan(r))) error = r;
                if (planned_checks) {
                    const auto [begin, end] = plan.nodes_to_check(u, true);
                    for (auto node = begin; node != end; ++node)
                        bad_potential |= !is_finite((*node)->get_potential());
                } else {
                    for (const Port& p : e->ports) bad_potential |= !is_finite(p.connection->get_potential());
                }
            }
        }
        if (std::isnan(error) || nan_current || bad_potential) throw_nan(i);
    } while (error > tolerance && i < max_iterations);
    if (infinite_current) throw_nan(i);
    network->clear_detached_currents();
    if (!(error > tolerance)) plan.check_balance();
    return {i, error};
}
