#pragma once
// Two-sided elements: the side groups, the shared side-current and downstream-current rules,
// and the closed and open switches.
#include <cmath>
#include <complex>

#include "network/element.hpp"

class Branch : public Element {
public:
    std::vector<Port*> side1;
    std::vector<Port*> side2;

    Branch(int n1, int n2);
    Branch(int n1, int n2, int n3);

    // Values k go to ports k of each side; a side with one port more than values gives its last
    // port minus the sum of the values.
    void set_side_currents_ad(const ADComplexVector& i1, const ADComplexVector& i2);
    void set_side_currents(const Eigen::VectorXcd& i1, const Eigen::VectorXcd& i2);

    // The downstream currents' addresses.
    void prefetch_step_data() const override;

protected:
    // Side 1 read, side 2 imposed: the sweep role of the switches' and lines' ports.
    SweepRole side_role(std::size_t k) const { return k < side1.size() ? SweepRole::reads : SweepRole::imposes; }
    // The secondary phase (port 2) imposed, every other port read: the single-phase two-winding
    // branches (transformer, regulator).
    static SweepRole secondary_phase_role(std::size_t k) { return k == 2 ? SweepRole::imposes : SweepRole::reads; }

    // The downstream currents of side 2 (see downstream_current) from the addresses gathered when
    // the solve's sweeps began, in each node's own order: no node's port list changes during a
    // solve. Outside a solve from the nodes themselves.
    void gather_side2_downstream(bool solving);
    inline void apply_side2_downstream();

private:
    std::vector<const std::complex<double>*> downstream_;
    std::vector<std::size_t> downstream_end_;  // per side-2 port, where its addresses end
    bool downstream_gathered_ = false;
    std::uint64_t downstream_version_ = 0;  // the topology version they were gathered at
};

// The larger of two change measures of a forward step; a NaN in either wins, so that the sweep
// sees it.
double larger_change(double a, double b);
// The change of a potential written by a forward step: the larger of its components' changes.
inline double potential_change(std::complex<double> now, std::complex<double> before) {
    return larger_change(std::abs(now.real() - before.real()), std::abs(now.imag() - before.imag()));
}

// Writes v into the node; returns the larger of change and how far the node moved. A finite v over
// a non-finite potential (what a refused solve left) counts as a move from zero, not as NaN, so
// that the next sweep confirms it instead of refusing.
inline double impose_potential(Connection& node, const std::complex<double>& v, double change) {
    const std::complex<double> old = node.get_potential();
    const bool from_nowhere = std::isfinite(v.real()) && std::isfinite(v.imag()) &&
                              !(std::isfinite(old.real()) && std::isfinite(old.imag()));
    change = larger_change(change, potential_change(v, from_nowhere ? 0.0 : old));
    node.set_potential(v);
    return change;
}

// Minus the sum of the currents of the other ports at p's node.
inline std::complex<double> downstream_current(const Port& p) {
    std::complex<double> sum = 0.0;
    for (const Port* other : p.connection->ports)
        if (other != &p) sum += other->current;
    return -sum;
}
// Sets p's current by that rule (backward steps of branches and sources).
inline void apply_downstream_current(Port& p) { p.current = downstream_current(p); }

inline void Branch::apply_side2_downstream() {
    if (!downstream_gathered_) {
        for (Port* p : side2) apply_downstream_current(*p);
        return;
    }
    // Side 2 follows side 1 in the ports.
    Port* const side2_ports = ports.data() + side1.size();
    const std::complex<double>* const* c = downstream_.data();
    for (std::size_t k = 0; k < side2.size(); ++k) {
        std::complex<double> sum = 0.0;
        for (const std::complex<double>* const* end = downstream_.data() + downstream_end_[k]; c != end; ++c)
            sum += **c;
        side2_ports[k].current = -sum;
    }
}

class Switch : public Branch {
public:
    std::vector<ComplexParameter> currents;

    explicit Switch(int n);
    void collect_variables(std::vector<double>& values) override;
    void bind_variables(ADVector& x, VectorXd& x_values, int& index) override;
    void compute_currents(bool on_tape) override;
    void add_residuals(ADVector& residuals, int& index) override;
    void backward_step() override;
    // Copies side 1's potentials onto side 2 and reports how far they moved.
    double forward_step() override;
    SweepRole sweep_role(std::size_t k) const override;
    const char* kind_name() const override;
};

class OpenSwitch : public Branch {
public:
    explicit OpenSwitch(int n);
    void compute_currents(bool on_tape) override;
    void backward_step() override;
    bool steps_forward() const override { return false; }
    bool steps_backward() const override { return false; }
    SweepRole sweep_role(std::size_t k) const override;
    const char* kind_name() const override;
    // Its two sides join nothing and carry no voltage.
    std::size_t primary_ports() const override;
};
