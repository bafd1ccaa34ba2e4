#pragma once
// What the backward-forward sweep needs to know of a network's structure, worked out once when its
// solver is built from what each element says its steps do with each port's node: the order that
// takes every element after the ones whose potentials it reads, what it cannot solve at all, and the
// nodes whose current balance no step enforces.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/network.hpp"

class SweepPlan {
public:
    explicit SweepPlan(const ElectricalNetwork& network);

    // The elements in the order the sweep steps them: the network's own list unless that list takes
    // an element before one whose potentials it reads, or holds an element that takes no part.
    const std::vector<Element*>& order(const ElectricalNetwork& network) const {
        return reordered_ ? order_ : network.elements;
    }
    // Throws what keeps the sweep from solving this network at all; nothing when it can.
    void check_structure() const;
    // The nodes whose potentials to check after the forward step of the element at position u of
    // the order. In the first sweep of a solve: those the step may have moved and those no check has
    // seen since they last moved. In later ones only those the step may have moved: every other
    // value was seen by the sweep before. potential_checks(n) is false when the plan could not work
    // them out for an order of n elements: then every node of every element is checked.
    bool potential_checks(std::size_t elements) const { return checks_begin_.size() == elements + 1; }
    std::pair<const Connection* const*, const Connection* const*> nodes_to_check(std::size_t u, bool first) const {
        const std::vector<const Connection*>& nodes = first ? checked_nodes_ : moved_nodes_;
        const std::vector<std::size_t>& begin = first ? checks_begin_ : moved_begin_;
        return {nodes.data() + begin[u], nodes.data() + begin[u + 1]};
    }
    // The positions of the order whose forward steps a sweep after the first of a solve takes:
    // those that step forward or have nodes to check (all when potential_checks is false).
    const std::vector<std::size_t>& later_forward_positions() const { return forward_positions_; }
    // Likewise for the backward steps: the positions of the elements that step backward (all when
    // potential_checks is false), in the order.
    const std::vector<std::size_t>& later_backward_positions() const { return backward_positions_; }
    // Throws when, after a sweep reported convergence, the currents of a node that nothing imposes
    // do not balance: its current would flow to or from nowhere.
    void check_balance() const;

private:
    struct FreeNode {
        std::shared_ptr<const Connection> node;
        std::string name;  // "port k of the ... at position i": the first listed element there
        bool island;       // no source reaches its part of the network
    };

    bool reordered_ = false;
    std::vector<Element*> order_;
    std::string refusal_;
    std::vector<FreeNode> free_nodes_;
    std::vector<const Connection*> checked_nodes_;
    std::vector<std::size_t> checks_begin_;
    std::vector<const Connection*> moved_nodes_;
    std::vector<std::size_t> moved_begin_;
    std::vector<std::size_t> forward_positions_;
    std::vector<std::size_t> backward_positions_;

    void plan_potential_checks(const std::vector<Element*>& order);
    // Marks the free nodes whose part no source reaches.
    void mark_islands(const ElectricalNetwork& network);
};
