#include "solvers/voltage_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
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
    std::vector<Link> splits;  // by node, not yet by part
    std::vector<Source> source_nodes;  // by node, not yet by part
    std::vector<int> holding;          // a node of each group that fixes its part's level
    // The parameters as the solvers' vectors lay them out, the elements' in turn: where each
    // element's start, and their start values, which tell an open switch.
    std::vector<double> start;
    for (Element* e : network.elements) {
        const std::size_t offset = start.size();
        e->collect_parameters(start);
        // Elements disconnected before the build take no part.
        if (detached.count(e) != 0) continue;
        const std::size_t n = e->ports.size();
        const std::size_t primary = std::min(e->primary_ports(), n);
        const int a = join_group(*e, 0, primary);
        const int b = join_group(*e, primary, n);
        const auto holds = [&](std::size_t first, std::size_t last) {
            if (e->holds_level()) return true;
            for (std::size_t port = first; port < last; ++port)
                if (e->ports[port].connection->is_zero) return true;
            return false;
        };
        if (a >= 0 && holds(0, primary)) holding.push_back(a);
        if (b >= 0 && holds(primary, n)) holding.push_back(b);
        if (primary < n && primary > 0) {
            const std::pair<double, double> r = e->voltage_ratios(start.data() + offset);
            // A group split that carries no voltage (an open switch) links nothing.
            if ((r.first != 0.0 || r.second != 0.0) && a >= 0 && b >= 0) splits.push_back({e, offset, a, b});
        }
        if (e->imposes_voltage()) {
            source_nodes.push_back({e, offset, a >= 0 ? a : b});
            start_scale_ = std::max(start_scale_, e->imposed_voltage(start.data() + offset));
        }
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
    held_.assign(parts_, 0);
    for (int node : holding) held_[static_cast<std::size_t>(part(node))] = 1;
    for (const Source& s : source_nodes)
        if (s.part >= 0) sources_.push_back({s.element, s.parameters, part(s.part)});
    for (const Link& s : splits) links_.push_back({s.element, s.parameters, part(s.primary), part(s.secondary)});
    for (std::size_t k = 0; k < nodes; ++k)
        if (!network.connections[k]->is_zero)
            start_scale_ = std::max(start_scale_, std::abs(network.connections[k]->potential.value));

    // The windings between two distinct parts, grouped by the pair: the edges of the graph of parts.
    // A winding within one part (a regulator whose neutral joins its sides) is a chord of its own.
    std::unordered_map<std::uint64_t, int> edge_of_pair;
    std::vector<std::pair<int, int>> edges;
    std::vector<int> edge_of_link(links_.size(), -1);
    for (std::size_t k = 0; k < links_.size(); ++k) {
        const Link& l = links_[k];
        if (l.primary == l.secondary) {
            chords_.push_back(static_cast<int>(k));
            continue;
        }
        const auto a = static_cast<std::uint32_t>(std::min(l.primary, l.secondary));
        const auto b = static_cast<std::uint32_t>(std::max(l.primary, l.secondary));
        const auto [it, added] = edge_of_pair.emplace((std::uint64_t{a} << 32) | b, static_cast<int>(edges.size()));
        if (added) edges.emplace_back(static_cast<int>(a), static_cast<int>(b));
        edge_of_link[k] = it->second;
    }
    std::vector<std::size_t> edge_first(edges.size() + 1, 0);
    for (int e : edge_of_link)
        if (e >= 0) ++edge_first[static_cast<std::size_t>(e) + 1];
    std::partial_sum(edge_first.begin(), edge_first.end(), edge_first.begin());
    edge_links_.resize(edge_first.back());
    {
        std::vector<std::size_t> fill(edge_first.begin(), edge_first.end() - 1);
        for (std::size_t k = 0; k < links_.size(); ++k)
            if (edge_of_link[k] >= 0) edge_links_[fill[static_cast<std::size_t>(edge_of_link[k])]++] = static_cast<int>(k);
    }
    std::vector<std::size_t> first(parts_ + 1, 0);
    for (const auto& e : edges) {
        ++first[static_cast<std::size_t>(e.first) + 1];
        ++first[static_cast<std::size_t>(e.second) + 1];
    }
    std::partial_sum(first.begin(), first.end(), first.begin());
    std::vector<int> incident(first.back());
    {
        std::vector<std::size_t> fill(first.begin(), first.end() - 1);
        for (std::size_t k = 0; k < edges.size(); ++k) {
            incident[fill[static_cast<std::size_t>(edges[k].first)]++] = static_cast<int>(k);
            incident[fill[static_cast<std::size_t>(edges[k].second)]++] = static_cast<int>(k);
        }
    }
    const auto across = [&](int e, int p) {
        const auto& ends = edges[static_cast<std::size_t>(e)];
        return ends.first == p ? ends.second : ends.first;
    };
    const auto incident_edges = [&](int p) {
        return std::make_pair(incident.data() + first[static_cast<std::size_t>(p)],
                              incident.data() + first[static_cast<std::size_t>(p) + 1]);
    };

    // Breadth first from every source's part: the edges that first reach a part are the tree's.
    reached_.assign(parts_, 0);
    std::vector<char> in_tree(edges.size(), 0);
    std::vector<int> queue;
    queue.reserve(parts_);
    for (const Source& s : sources_) {
        char& r = reached_[static_cast<std::size_t>(s.part)];
        if (r == 0) queue.push_back(s.part);
        r = 1;
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const auto [begin, end] = incident_edges(queue[head]);
        for (const int* e = begin; e != end; ++e) {
            const int other = across(*e, queue[head]);
            if (reached_[static_cast<std::size_t>(other)] != 0) continue;
            reached_[static_cast<std::size_t>(other)] = 1;
            in_tree[static_cast<std::size_t>(*e)] = 1;
            queue.push_back(other);
        }
    }
    // The search grew one tree from each source's part; the first edges that join two of them make
    // one tree of them, so that every source reaches every part of its tree. The other edges between
    // reached parts are chords.
    std::vector<int> tree_of(parts_);
    std::iota(tree_of.begin(), tree_of.end(), 0);
    for (std::size_t k = 0; k < edges.size(); ++k)
        if (in_tree[k] != 0) join(tree_of, edges[k].first, edges[k].second);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        if (in_tree[k] != 0 || reached_[static_cast<std::size_t>(edges[k].first)] == 0) continue;
        if (root(tree_of, edges[k].first) != root(tree_of, edges[k].second)) {
            join(tree_of, edges[k].first, edges[k].second);
            in_tree[k] = 1;
        } else {
            chords_.insert(chords_.end(), edge_links_.begin() + static_cast<std::ptrdiff_t>(edge_first[k]),
                           edge_links_.begin() + static_cast<std::ptrdiff_t>(edge_first[k + 1]));
        }
    }
    // The tree rooted at a source's part, each part after its parent.
    tree_edge_.assign(parts_, {-1, 0, 0});
    std::vector<char> placed(parts_, 0);
    order_.reserve(queue.size());
    for (const int start : queue) {
        if (placed[static_cast<std::size_t>(start)] != 0) continue;
        placed[static_cast<std::size_t>(start)] = 1;
        std::size_t head = order_.size();
        order_.push_back(start);
        for (; head < order_.size(); ++head) {
            const int p = order_[head];
            const auto [begin, end] = incident_edges(p);
            for (const int* e = begin; e != end; ++e) {
                const int other = across(*e, p);
                if (in_tree[static_cast<std::size_t>(*e)] == 0 || placed[static_cast<std::size_t>(other)] != 0) continue;
                placed[static_cast<std::size_t>(other)] = 1;
                tree_edge_[static_cast<std::size_t>(other)] = {p, edge_first[static_cast<std::size_t>(*e)],
                                                               edge_first[static_cast<std::size_t>(*e) + 1]};
                order_.push_back(other);
            }
        }
    }
}

namespace {
// Raises x to v; a NaN compares false and raises nothing.
void lift(double& x, double v) {
    if (v > x) x = v;
}
}  // namespace

const std::vector<double>& VoltageBounds::node_bounds(const double* parameters) {
    base_.assign(parts_, 0.0);
    for (const Source& s : sources_)
        lift(base_[static_cast<std::size_t>(s.part)], s.element->imposed_voltage(parameters + s.parameters));
    // Each tree edge's ratios from the parent down to the part and back up: the largest of its windings.
    down_.assign(parts_, 0.0);
    up_.assign(parts_, 0.0);
    for (const int p : order_) {
        const TreeEdge& t = tree_edge_[static_cast<std::size_t>(p)];
        for (std::size_t i = t.first; i < t.last; ++i) {
            const Link& l = links_[static_cast<std::size_t>(edge_links_[i])];
            const std::pair<double, double> r = l.element->voltage_ratios(parameters + l.parameters);
            const bool from_parent = l.primary == t.parent;
            lift(down_[static_cast<std::size_t>(p)], from_parent ? r.first : r.second);
            lift(up_[static_cast<std::size_t>(p)], from_parent ? r.second : r.first);
        }
    }
    // What the sources below each part carry up to it (its subtree, itself included), keeping each
    // part's two largest contributions from its children...
    sub_ = base_;
    best_.assign(parts_, 0.0);
    second_.assign(parts_, 0.0);
    best_child_.assign(parts_, -1);
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
        const auto p = static_cast<std::size_t>(*it);
        lift(sub_[p], best_[p]);
        const int parent = tree_edge_[p].parent;
        if (parent < 0) continue;
        const auto q = static_cast<std::size_t>(parent);
        const double carried = sub_[p] * up_[p];
        if (carried > best_[q]) {
            second_[q] = best_[q];
            best_[q] = carried;
            best_child_[q] = *it;
        } else {
            lift(second_[q], carried);
        }
    }
    // ...then what the rest of the tree carries down to it: its parent's own, from above and from its
    // other children.
    above_.assign(parts_, 0.0);
    full_ = sub_;
    for (const int part : order_) {
        const auto p = static_cast<std::size_t>(part);
        const int parent = tree_edge_[p].parent;
        if (parent < 0) continue;
        const auto q = static_cast<std::size_t>(parent);
        double rest = std::max(base_[q], above_[q]);
        lift(rest, best_child_[q] == part ? second_[q] : best_[q]);
        lift(above_[p], rest * down_[p]);
        lift(full_[p], above_[p]);
    }
    // Each chord lifts the parts it joins once, from what the tree gave the other end.
    bound_ = full_;
    for (const int k : chords_) {
        const Link& l = links_[static_cast<std::size_t>(k)];
        const std::pair<double, double> r = l.element->voltage_ratios(parameters + l.parameters);
        const auto a = static_cast<std::size_t>(l.primary);
        const auto b = static_cast<std::size_t>(l.secondary);
        lift(bound_[b], r.first * full_[a]);
        if (a != b) lift(bound_[a], r.second * full_[b]);
    }
    // A part that no source reaches (or whose sources impose nothing) has no potential of its own at a
    // load flow: where a reference holds it, its nodes sit at zero, and where nothing does, they keep
    // their start potentials and carry no current. It is judged against a hundred-thousandth of the
    // largest bound, so that a node of it where currents flow is suspected once it runs away past a
    // ten-thousandth of that, whatever the tolerance, and a free node may rest up to ten times it.
    // When no source imposes any voltage (every one out), the scale is the voltages the network was
    // built for: the largest start potential or source voltage at the solver's construction. Without
    // any, nothing tells a potential from rounding, and nothing is judged.
    double largest = 0.0;
    bool any = false;
    for (double b : bound_) {
        if (!(b > 0.0)) continue;
        any = true;
        if (b < HUGE_VAL) largest = std::max(largest, b);
    }
    const double scale = any ? largest : start_scale_;
    const double unfed = scale > 0.0 ? 1e-5 * scale : HUGE_VAL;
    node_bounds_.clear();
    node_bounds_.reserve(node_part_.size());
    for (int p : node_part_) {
        const double b = p < 0 ? 0.0 : bound_[static_cast<std::size_t>(p)];
        node_bounds_.push_back(p < 0 ? 0.0 : (b > 0.0 ? b : unfed));
    }
    return node_bounds_;
}

bool VoltageBounds::reached(std::size_t node) const {
    const int p = node_part_[node];
    return p >= 0 && reached_[static_cast<std::size_t>(p)] != 0;
}

bool VoltageBounds::unfed(std::size_t node) const {
    const int p = node_part_[node];
    return p >= 0 && !(static_cast<std::size_t>(p) < bound_.size() && bound_[static_cast<std::size_t>(p)] > 0.0);
}

bool VoltageBounds::held(std::size_t node) const {
    const int p = node_part_[node];
    return p >= 0 && held_[static_cast<std::size_t>(p)] != 0;
}
