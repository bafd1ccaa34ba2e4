#pragma once
// How far the potentials of a network can plausibly reach: a bound for each galvanically joined
// part, from the voltages its sources impose and the ratios of the windings that join it to other
// parts. The run-away refusal of the Newton family judges each node against its part's bound.
#include <cstddef>
#include <vector>

class Element;
class ElectricalNetwork;

class VoltageBounds {
public:
    // Finds the parts and the tree of windings along which their bounds pass, once: the topology of
    // a network is fixed when it is built. Close to linear in the ports, elements and parameters.
    explicit VoltageBounds(const ElectricalNetwork& network);

    // Each node's bound (V), in the order of the network's connections, from the source voltages and
    // ratios in `parameters`, a solver's parameter vector of this network; 0 for a node held at zero.
    // A part that no voltage reaches is judged against a hundred-thousandth of the largest bound, or,
    // when no source imposes any voltage, of the largest start potential or source voltage at the
    // construction (infinite without any).
    const std::vector<double>& node_bounds(const double* parameters);

    // Whether a source reaches the part of the node at index `node` through conductors and windings,
    // whatever voltage it imposes; false for a node held at zero.
    bool reached(std::size_t node) const;
    // Whether, at the last node_bounds(), no voltage reached the node's part: no source reaches it,
    // or those that do impose none. False for a node held at zero.
    bool unfed(std::size_t node) const;
    // Whether something fixes the level of the node's part: an element joins it to a node held at
    // zero, or holds the level of its nodes (a delta reference). Where nothing does, adding one
    // potential to every node of the part changes no current.
    bool held(std::size_t node) const;

private:
    struct Link {
        const Element* element;
        std::size_t parameters;  // where its parameters start in a solver's vector
        int primary;             // part of the primary group
        int secondary;           // part of the secondary group
    };
    struct Source {
        const Element* element;
        std::size_t parameters;
        int part;
    };
    // The parts that windings join are those of a spanning tree of the parts, plus chords: a part's
    // bound is the largest voltage any source carries to it along the tree, the chords then lift each
    // part they join once, from what the tree gave the other end. The tree's paths hold no loop, so a
    // ring of ratios that multiply above 1 lifts nothing without end; the tree is grown breadth first
    // from the sources' parts, so each part's path to its nearest source takes the fewest windings.
    struct TreeEdge {
        int parent;
        std::size_t first, last;  // its links in edge_links_: every winding joining the part to its parent
    };
    std::vector<int> node_part_;  // -1: held at zero
    std::vector<Source> sources_;
    std::vector<Link> links_;
    std::vector<char> reached_;        // by part
    std::vector<char> held_;           // by part
    std::vector<int> order_;           // the reached parts, each after its parent
    std::vector<TreeEdge> tree_edge_;  // by part; parent -1 for a root
    std::vector<int> edge_links_;
    std::vector<int> chords_;
    std::size_t parts_ = 0;
    double start_scale_ = 0.0;  // the largest start potential or source voltage (V)
    // Scratch of node_bounds, kept to spare the allocations.
    std::vector<double> base_, down_, up_, sub_, best_, second_, above_, full_, bound_, node_bounds_;
    std::vector<int> best_child_;
};
