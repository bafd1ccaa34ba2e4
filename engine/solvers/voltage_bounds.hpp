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
    // Finds the parts and the order in which bounds pass between them, once: the topology of a
    // network is fixed when it is built. Linear in the ports and elements.
    explicit VoltageBounds(const ElectricalNetwork& network);

    // Each node's bound (V), in the order of the network's connections, from the source voltages and
    // ratios as they stand now; 0 for a node held at zero. Empty when no source imposes any voltage.
    const std::vector<double>& node_bounds();

private:
    struct Link {
        const Element* element;
        int primary;    // part of the primary group
        int secondary;  // part of the secondary group
    };
    // One passage of a bound across a link. Those into the parts at hop distance d from the
    // nearest source come after every passage into nearer parts; lateral ones (between two parts at
    // the same distance) come last among them and carry only what those parts had before them.
    struct Passage {
        int link;
        bool forward;  // from the primary group to the secondary
        bool lateral;
    };
    std::vector<int> node_part_;  // -1: held at zero
    std::vector<std::pair<const Element*, int>> sources_;
    std::vector<Link> links_;
    std::vector<Passage> passages_;
    std::size_t parts_ = 0;
    // Scratch of node_bounds, kept to spare the allocations.
    std::vector<double> base_, bound_, node_bounds_;
};
