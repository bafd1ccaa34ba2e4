/*
 * Keeps the port-to-node graph: each port holds a shared pointer to its node, and each node lists
 * the ports it joins by address. merge moves one node's ports onto another. remove_port and
 * disconnect take ports off a list, while each port keeps pointing at its old node. join_ports
 * puts such ports back before merging. Every merge of two distinct nodes, every port actually
 * removed and every reattach adds one to a process-wide counter, which networks compare to notice
 * a topology change. Element's virtual methods give the defaults that particular elements
 * override.
 */
#include "network/element.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

void throw_negative_count() { throw std::length_error("vector"); }

namespace {
std::atomic<std::uint64_t> topology_changes{0};
void count_topology_change() { topology_changes.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

std::uint64_t topology_version() { return topology_changes.load(std::memory_order_relaxed); }

Port::Port(const std::complex<double>& current_, const std::complex<double>& potential, Element* owner)
    : current(current_), element(owner) {
    // The node starts with this port as its only listed port. It stores the port's address, so the
    // port must stay where it was built.
    connection = std::make_shared<Connection>(this, potential);
}

Port::Port(Port&& other) noexcept
    : current(other.current), connection(std::move(other.connection)), element(other.element) {}

Connection::Connection(Port* first_port, const std::complex<double>& potential_)
    : ports{first_port}, potential(potential_) {}

void Connection::merge(const std::shared_ptr<Connection>& other) {
    // Merging a node into itself would empty its own list at the swap below, so it returns before
    // counting anything.
    if (other.get() == this) return;
    count_topology_change();
    ++merges;
    // A node held at zero stays held after absorbing another. The holds add up, so each one can
    // later let go on its own.
    is_zero = is_zero || other->is_zero;
    zero_holds += other->zero_holds;
    std::shared_ptr<Connection> self = shared_from_this();
    // Keep other alive while its ports move: the last move would otherwise free it mid-walk.
    std::shared_ptr<Connection> keep = other;
    std::vector<Port*> moved;
    moved.swap(keep->ports);  // other no longer lists ports it does not own
    ports.reserve(ports.size() + moved.size());
    for (Port* p : moved) {
        ports.push_back(p);
        // Without keep, reassigning the last port could drop the final reference to other while
        // its list is still being walked.
        p->connection = self;
    }
}

void Connection::remove_port(const Port* port) {
    auto it = std::find(ports.begin(), ports.end(), port);
    // A port that is no longer listed changes nothing and is not counted, so a second disconnect
    // is not a topology change.
    if (it == ports.end()) return;
    ports.erase(it);
    count_topology_change();
}

namespace {
bool is_listed(const Port& p) {
    const std::vector<Port*>& listed = p.connection->ports;
    return std::find(listed.begin(), listed.end(), &p) != listed.end();
}

// Requires port to be unlisted. It goes back on its old node only if partner is still listed
// there, counting a merge so that networks built since notice the join. Otherwise it gets a new
// node, not held at zero, starting at the old potential, or at zero if the old node was held.
void reattach(Port& port, const Port& partner) {
    const std::shared_ptr<Connection> old = port.connection;
    std::shared_ptr<Connection> node;
    if (partner.connection == old && is_listed(partner)) {
        // Back on its old node, which then counts as joined to for the networks built since.
        node = old;
        node->ports.push_back(&port);
        ++node->merges;
    } else {
        node = std::make_shared<Connection>(&port, old->is_zero ? std::complex<double>(0.0, 0.0) : old->potential.value);
        port.connection = node;
    }
    // Ports of the element that shared the old node still share one (the regulator's neutrals).
    for (Port& sibling : port.element->ports) {
        // Siblings still listed somewhere, or last seen on another node, stay where they are.
        if (&sibling == &port || sibling.connection != old || is_listed(sibling)) continue;
        node->ports.push_back(&sibling);
        sibling.connection = node;
    }
    count_topology_change();
    // The element hears of the node only after its siblings have moved onto it.
    port.element->rejoined(*node);
}
}  // namespace

void join_ports(Port& keeper, Port& absorbed) {
    // For example, if keeper was disconnected from a node that still lists absorbed, keeper
    // returns to that node, and the merge below then finds a single node and returns.
    if (!is_listed(keeper)) reattach(keeper, absorbed);
    if (!is_listed(absorbed)) reattach(absorbed, keeper);
    const std::shared_ptr<Connection> node = keeper.connection;
    node->merge(absorbed.connection);
}

Element::Element(int n) : Element(n, nullptr) {}

Element::Element(int n, const std::complex<double>* potentials) {
    check_count(n);
    // Reserving once means emplace_back never reallocates, so the port addresses stored in nodes
    // stay valid and Port's move constructor is never reached.
    ports.reserve(static_cast<std::size_t>(n));
    // With no potentials given, every node starts at zero.
    for (int i = 0; i < n; ++i) ports.emplace_back(0.0, potentials ? potentials[i] : 0.0, this);
    // Holds one tape current per port; Port::current_ad finds its entry by the port's index.
    port_currents_ad.assign(static_cast<std::size_t>(n), ad_zero());
}

Element::~Element() {
    // Nodes that outlive this element must not list its ports any more.
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
        // A node shared with other elements may outlive this one. Dropping the port from its list
        // leaves no dangling address, and reset releases this port's share, which may free the
        // node.
        if (it->connection) {
            it->connection->remove_port(&*it);
            it->connection.reset();
        }
    }
}

void Element::collect_variables(std::vector<double>&) {}
void Element::collect_parameters(std::vector<double>&) {}
void Element::bind_variables(ADVector&, VectorXd&, int&) {}
void Element::bind_parameters(ADVector&, VectorXd&, int&) {}
void Element::add_residuals(ADVector&, int&) {}

void Element::backward_step() {
    // The sweep stops with this message on any element that has no backward step of its own.
    throw std::runtime_error("2 No backward-forward method has been defined for this element");
}

// Zero reports that the step moved nothing.
double Element::forward_step() { return 0.0; }

void Element::sweeping(bool) {}
bool Element::steps_forward() const { return true; }
bool Element::steps_backward() const { return true; }
void Element::prefetch_step_data() const {}

SweepRole Element::sweep_role(std::size_t) const { return SweepRole::none; }
const char* Element::kind_name() const { return "element"; }
bool Element::imposes_voltage() const { return false; }
bool Element::holds_level() const { return false; }
double Element::imposed_voltage(const double*) const { return 0.0; }
std::size_t Element::primary_ports() const { return ports.size(); }
std::pair<double, double> Element::voltage_ratios(const double*) const { return {0.0, 0.0}; }

void Element::disconnect() {
    // Each port keeps its connection pointer, so a later join can find the old node. is_connected
    // is false from then on.
    for (Port& p : ports) p.connection->remove_port(&p);
}

void Element::rejoined(Connection&) {}

bool Element::is_connected(std::size_t k) const { return is_listed(ports[k]); }
