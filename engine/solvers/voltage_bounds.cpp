#include "solvers/voltage_bounds.hpp"

#include <algorithm>
#include <numeric>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "network/network.hpp"

namespace {
int root(std::vector<int>& parent, int x) {
    while (parent[static_cast<std::size_t>(x)] != x) {
        int& p = parent[static_cast<std::size_t>(x)];
        p = parent[static_cast<std::size_t>(p)];  // halving keeps the paths short
        x = p;
    }
    return x;
}

void join(std::vector<int>& parent, int a, int b) {
    a = root(parent, a);
    b = root(parent, b);
    if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
}
}  // namespace

VoltageBounds::VoltageBounds(const ElectricalNetwork& network) {
    const std::size_t nodes = network.connections.size();
    std::unordered_map<const Connection*, int> index;
    index.reserve(nodes);
    for (std::size_t k = 0; k < nodes; ++k) index.emplace(network.connections[k].get(), static_cast<int>(k));
    std::vector<int> parent(nodes);
    std::iota(parent.begin(), parent.end(), 0);

    // The node of a port, -1 where it is held at zero: such a node passes no potential from one
    // element to another.
    const auto node_of = [&](const Element& e, std::size_t port) {
        const Connection* c = e.ports[port].connection.get();
        return c->is_zero ? -1 : index.at(c);
    };
    // Joins the live nodes of ports [first, last) of e; returns one of them, or -1.
    const auto join_group = [&](const Element& e, std::size_t first, std::size_t last) {
        int any = -1;
        for (std::size_t port = first; port < last; ++port) {
            const int node = node_of(e, port);
            if (node < 0) continue;
            if (any < 0)
                any = node;
            else
                join(parent, any, node);
        }
        return any;
    };
    const std::unordered_set<const Element*> detached(network.detached.begin(), network.detached.end());
    struct Split {
        const Element* element;
        int primary;
        int secondary;
    };
    std::vector<Split> splits;
    std::vector<std::pair<const Element*, int>> source_nodes;
    for (const Element* e : network.elements) {
        // Elements disconnected before the build take no part.
        if (detached.count(e) != 0) continue;
        const std::size_t n = e->ports.size();
        const std::size_t primary = std::min(e->primary_ports(), n);
        const int a = join_group(*e, 0, primary);
        const int b = join_group(*e, primary, n);
        if (primary < n && primary > 0) {
            const std::pair<double, double> r = e->voltage_ratios();
            // A group split that carries no voltage (an open switch) links nothing.
            if ((r.first != 0.0 || r.second != 0.0) && a >= 0 && b >= 0) splits.push_back({e, a, b});
        }
        if (e->imposes_voltage()) source_nodes.emplace_back(e, a >= 0 ? a : b);
    }

    // Parts numbered in node order.
    node_part_.assign(nodes, -1);
    std::vector<int> part_of_root(nodes, -1);
    for (std::size_t k = 0; k < nodes; ++k) {
        if (network.connections[k]->is_zero) continue;
        int& part = part_of_root[static_cast<std::size_t>(root(parent, static_cast<int>(k)))];
        if (part < 0) part = static_cast<int>(parts_++);
        node_part_[k] = part;
    }
    const auto part = [&](int node) { return node_part_[static_cast<std::size_t>(node)]; };
    for (const auto& s : source_nodes)
        if (s.second >= 0) sources_.emplace_back(s.first, part(s.second));
    for (const Split& s : splits) links_.push_back({s.element, part(s.primary), part(s.secondary)});

    // Hop distances from the parts with a source, breadth first over the links.
    std::vector<std::size_t> first(parts_ + 1, 0);
    for (const Link& l : links_) {
        ++first[static_cast<std::size_t>(l.primary) + 1];
        ++first[static_cast<std::size_t>(l.secondary) + 1];
    }
    std::partial_sum(first.begin(), first.end(), first.begin());
    std::vector<int> incident(first.back());
    std::vector<std::size_t> fill(first.begin(), first.end() - 1);
    for (std::size_t k = 0; k < links_.size(); ++k) {
        incident[fill[static_cast<std::size_t>(links_[k].primary)]++] = static_cast<int>(k);
        incident[fill[static_cast<std::size_t>(links_[k].secondary)]++] = static_cast<int>(k);
    }
    std::vector<int> level(parts_, -1);
    std::vector<int> queue;
    queue.reserve(parts_);
    for (const auto& s : sources_) {
        if (level[static_cast<std::size_t>(s.second)] < 0) queue.push_back(s.second);
        level[static_cast<std::size_t>(s.second)] = 0;
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const int p = queue[head];
        for (std::size_t i = first[static_cast<std::size_t>(p)]; i < first[static_cast<std::size_t>(p) + 1]; ++i) {
            const Link& l = links_[static_cast<std::size_t>(incident[i])];
            const int other = l.primary == p ? l.secondary : l.primary;
            if (level[static_cast<std::size_t>(other)] >= 0) continue;
            level[static_cast<std::size_t>(other)] = level[static_cast<std::size_t>(p)] + 1;
            queue.push_back(other);
        }
    }

    // Passages ordered by the distance of the part they lift, the lateral ones last: a counting sort.
    const auto key_of = [&](int from, int to, bool& lateral) {
        const int f = level[static_cast<std::size_t>(from)];
        const int t = level[static_cast<std::size_t>(to)];
        lateral = f == t;
        if (f < 0 || t < 0 || (t != f + 1 && !lateral)) return -1;
        return 2 * t + (lateral ? 1 : 0);
    };
    int keys = 0;
    for (int l : level) keys = std::max(keys, 2 * l + 2);
    std::vector<std::size_t> start(static_cast<std::size_t>(keys) + 1, 0);
    std::vector<std::pair<int, Passage>> unsorted;
    unsorted.reserve(2 * links_.size());
    for (std::size_t k = 0; k < links_.size(); ++k) {
        for (bool forward : {true, false}) {
            const Link& l = links_[k];
            bool lateral = false;
            const int key = forward ? key_of(l.primary, l.secondary, lateral) : key_of(l.secondary, l.primary, lateral);
            if (key < 0) continue;
            // A part linked to itself (a regulator whose neutral joins its two sides) passes once.
            if (l.primary == l.secondary && !forward) continue;
            unsorted.push_back({key, {static_cast<int>(k), forward, lateral}});
            ++start[static_cast<std::size_t>(key) + 1];
        }
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
    passages_.resize(unsorted.size());
    for (const auto& u : unsorted) passages_[start[static_cast<std::size_t>(u.first)]++] = u.second;
}

const std::vector<double>& VoltageBounds::node_bounds() {
    base_.assign(parts_, 0.0);
    for (const auto& s : sources_) {
        double& b = base_[static_cast<std::size_t>(s.second)];
        b = std::max(b, s.first->imposed_voltage());
    }
    bound_ = base_;
    for (const Passage& p : passages_) {
        const Link& l = links_[static_cast<std::size_t>(p.link)];
        const std::pair<double, double> r = l.element->voltage_ratios();
        const auto from = static_cast<std::size_t>(p.forward ? l.primary : l.secondary);
        const auto to = static_cast<std::size_t>(p.forward ? l.secondary : l.primary);
        const double ratio = p.forward ? r.first : r.second;
        // A NaN compares false and lifts nothing.
        if (p.lateral) {
            const double carried = ratio * base_[from];
            if (carried > bound_[to]) bound_[to] = carried;
        } else {
            const double carried = ratio * bound_[from];
            if (carried > base_[to]) base_[to] = carried;
            if (carried > bound_[to]) bound_[to] = carried;
        }
    }
    // A part that no source reaches (or whose sources impose nothing) has no potential of its own at a
    // load flow: where a reference holds it, its nodes sit at zero, and where nothing does, they keep
    // their start potentials and carry no current. It is judged against a hundred-thousandth of the
    // largest bound: a node of it where currents flow is refused once it runs away past a ten-
    // thousandth of that, whatever the tolerance, and a free node may rest up to ten times it.
    double largest = 0.0;
    bool any = false;
    for (double b : bound_) {
        if (!(b > 0.0)) continue;
        any = true;
        if (b < HUGE_VAL) largest = std::max(largest, b);
    }
    const double unfed = largest > 0.0 ? 1e-5 * largest : HUGE_VAL;
    node_bounds_.clear();
    if (!any) return node_bounds_;
    node_bounds_.reserve(node_part_.size());
    for (int p : node_part_) {
        const double b = p < 0 ? 0.0 : bound_[static_cast<std::size_t>(p)];
        node_bounds_.push_back(p < 0 ? 0.0 : (b > 0.0 ? b : unfed));
    }
    return node_bounds_;
}
