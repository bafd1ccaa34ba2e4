#pragma once
// Elements, their ports and the electrical nodes (connections) that join ports.
#include <cstdint>
#include <memory>
#include <utility>

#include "network/parameters.hpp"

class Element;
class Connection;

// What an element's backward-forward steps do with the node of one of its ports: the sweep works out
// its order and what it cannot solve from these.
enum class SweepRole : unsigned char {
    none,     // no sweep rule: the element's own steps decide
    passive,  // nothing that depends on the node: no potential read, a current that is always zero
    reads,    // reads the node's potential, or sets a current there that the node's driver must see
    anchor,   // reads the node: the element imposes its other ports' potentials from it
    imposes,  // imposes the node's potential and takes the current the rest of the node leaves
    imposes_zero,  // the same on a node held at zero, imposing the zero it reads (a closed switch)
    shifts,   // moves potentials that others impose: after their drivers, before their readers
    zero,     // the node is taken as zero (a shunt line's ground)
};

// One terminal of an element. Current flows from the port's node into the element.
struct Port {
    std::complex<double> current;
    std::shared_ptr<Connection> connection;
    Element* element;

    Port(const std::complex<double>& current, const std::complex<double>& potential, Element* owner);
    // Nodes refer to ports by address: ports are built in place and never move.
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    Port(Port&&) noexcept;  // required by std::vector, never called (the array is reserved once)

    // The current on the tape. Kept by the element beside its ports, so that a port holds only what
    // the sweep reads.
    inline ADComplex& current_ad();
    inline const ADComplex& current_ad() const;
    // Its place among its element's ports.
    inline std::size_t index() const;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    std::vector<Port*> ports;
    ComplexParameter potential;
    bool is_zero = false;
    // How many potential references joined here hold the node at zero; one that is disconnected
    // lets go (one that is destroyed does not).
    int zero_holds = 0;
    // How many times another node was merged into this one: a network notices joins by it.
    std::uint64_t merges = 0;

    Connection(Port* first_port, const std::complex<double>& potential);

    std::complex<double> get_potential() const {
        return is_zero ? std::complex<double>(0.0, 0.0) : potential.get_value();
    }
    ADComplex get_potential_ad() const { return is_zero ? ad_zero() : potential.ad; }
    void set_potential(const std::complex<double>& v) { potential.set_value(v); }

    // This node absorbs other: it takes over other's ports and keeps its own potential.
    void merge(const std::shared_ptr<Connection>& other);
    // Removes a port from the list (disconnecting, or its element going away).
    void remove_port(const Port* port);
};

// Asks for the cache the line at p; nothing where the compiler has no such request.
inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}
// The same for the bytes from begin to end.
inline void prefetch_range(const void* begin, const void* end) {
    for (const char* line = static_cast<const char*>(begin); line < static_cast<const char*>(end); line += 64)
        prefetch(line);
}
template <class T>
void prefetch_vector(const std::vector<T>& v) {
    prefetch_range(v.data(), v.data() + v.size());
}

// The node of keeper absorbs the node of absorbed. A disconnected port is first put back on a node,
// with the ports of its element that were disconnected from the same node: on that node again when
// the other port is listed there, else on a new node of their own.
void join_ports(Port& keeper, Port& absorbed);

// Counts every join and every removal of a port from a node, process-wide: a network compares it
// with the count it last checked, so an unchanged topology costs one comparison.
std::uint64_t topology_version();

class Element {
public:
    std::vector<Port> ports;
    // The ports' currents on the tape, port by port (see Port::current_ad).
    std::vector<ADComplex> port_currents_ad;

    explicit Element(int n);
    virtual ~Element();

    virtual void collect_variables(std::vector<double>& values);
    virtual void collect_parameters(std::vector<double>& values);
    virtual void bind_variables(ADVector& x, VectorXd& x_values, int& index);
    virtual void bind_parameters(ADVector& p, VectorXd& p_values, int& index);
    virtual void compute_currents(bool on_tape) = 0;
    virtual void add_residuals(ADVector& residuals, int& index);
    virtual void backward_step();
    virtual double forward_step();
    // False when forward_step does nothing and reports no change: after the first sweep of a solve
    // the sweep does not call it then.
    virtual bool steps_forward() const;
    // False when backward_step sets the same currents whatever the potentials and the other
    // currents: after the first sweep of a solve the sweep does not call it then.
    virtual bool steps_backward() const;
    // Asks for the cache what its steps read beyond its object, its ports and their nodes; the
    // sweep calls it a few steps ahead. Nothing by default.
    virtual void prefetch_step_data() const;
    // The sweep calls it with true before the first sweep of a solve and with false when the solve
    // ends, however it ends: meanwhile nothing else writes the parameters, so what the steps derive
    // from them needs checking once. Nothing by default.
    virtual void sweeping(bool solving);

    // What the sweep steps do with the node of port k.
    virtual SweepRole sweep_role(std::size_t k) const;
    // How the solvers' messages name the element ("load", "line", ...).
    virtual const char* kind_name() const;
    // Whether the element imposes voltages between its ports (a source), whatever their values.
    virtual bool imposes_voltage() const;
    // Whether the element fixes the level of its nodes' potentials without holding one at zero (a
    // delta reference: their sum).
    virtual bool holds_level() const;
    // The largest voltage the element imposes (V): sources only. `parameters` holds the element's
    // parameters as a solver has them, in the order bind_parameters takes them: a solver judges its
    // own copy, which a later solver's updates do not reach.
    virtual double imposed_voltage(const double* parameters) const;
    // Ports [0, primary_ports()) join their nodes galvanically, and so do the others: two windings
    // are two groups, joined by no conductor. By default every port is in one group.
    virtual std::size_t primary_ports() const;
    // The largest factors by which the element carries a voltage from its primary group to the other
    // and back; both zero for an element that carries none between its groups (an open switch).
    // `parameters` as for imposed_voltage.
    virtual std::pair<double, double> voltage_ratios(const double* parameters) const;

    // Takes every port off its node's port list; each port keeps pointing at its old node.
    virtual void disconnect();
    // A port of the element was put back on node by a join after a disconnect.
    virtual void rejoined(Connection& node);
    // Whether the node of port k still lists it (false once disconnected).
    bool is_connected(std::size_t k) const;

    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

protected:
    // Ports whose nodes start at the given potentials (n values are read).
    Element(int n, const std::complex<double>* potentials);
};

inline std::size_t Port::index() const { return static_cast<std::size_t>(this - element->ports.data()); }
inline ADComplex& Port::current_ad() { return element->port_currents_ad[index()]; }
inline const ADComplex& Port::current_ad() const { return element->port_currents_ad[index()]; }

template <class T>
class ElementImpl : public Element {
public:
    using Element::Element;
};

// The engine refuses a count that would size a vector negatively with this message.
[[noreturn]] void throw_negative_count();
inline void check_count(int n, int minimum = 0) {
    if (n < minimum) throw_negative_count();
}
