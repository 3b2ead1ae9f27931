// Faults: the per-operation fault table and the bounded waits of slow and hung answers.
#include "sim/update-server/Faults.h"

#include <algorithm>

namespace userver {

// The order of these names is the order in which set and answer visit the operations; the list is
// built once, on first use, and shared by every caller.
const std::vector<std::string>& Faults::operations()
{
    static const std::vector<std::string> names = {"hi", "qu", "builds", "bird", "fix", "ent_jwt"};
    return names;
}

std::optional<Fault> Faults::parse(const std::string& name)
{
    static const std::map<std::string, Fault> faults = {
        {"none", Fault::None},           {"status500", Fault::Status500}, {"not-ok", Fault::NotOk},
        {"truncated", Fault::Truncated}, {"bad-base64", Fault::BadBase64}, {"slow", Fault::Slow},
        {"hang", Fault::Hang},
    };
    const auto found = faults.find(name);
    if (found == faults.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool Faults::known(const std::string& operation) const
{
    const auto& names = operations();
    // "all" is accepted here even though it is not in the list, so set and answer can apply one
    // change to every operation at once.
    return operation == "all" || std::find(names.begin(), names.end(), operation) != names.end();
}

bool Faults::set(const std::string& operation, Fault fault)
{
    if (!known(operation)) {
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& name : operations()) {
            if (operation == "all" || operation == name) {
                // Indexing creates a default Plan for an operation that has none yet, so the fault
                // can be set without an earlier answer call.
                plans_[name].fault = fault;
                // Only Fault::None drops a canned body; any other fault leaves it in place, and
                // serve still sends it under Slow and Hang once the wait ends.
                if (fault == Fault::None) {
                    plans_[name].canned.reset();
                }
            }
        }
    }
    // Notifying after the lock is released lets hung requests re-check their operation; a Hang
    // replaced by any other fault releases them.
    changed_.notify_all();
    return true;
}

bool Faults::answer(const std::string& operation, const std::string& body)
{
    if (!known(operation)) {
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& name : operations()) {
            if (operation == "all" || operation == name) {
                // This notifies as well, but waitHung checks only the fault, so a new canned body
                // alone does not release a hung request.
                plans_[name].canned = body;
            }
        }
    }
    changed_.notify_all();
    return true;
}

void Faults::setDelay(std::chrono::milliseconds delay)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    delay_ = delay;
}

void Faults::clear()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // With the map emptied, waitHung finds no plan and lets go; the delay is kept.
        plans_.clear();
    }
    changed_.notify_all();
}

Plan Faults::plan(const std::string& operation) const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = plans_.find(operation);
    // An operation without a plan gets a default one, so an unknown name is answered with no
    // fault.
    Plan plan = found != plans_.end() ? found->second : Plan{};
    plan.delay = delay_;
    return plan;
}

bool Faults::waitSlow(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate, so a stop yields false and a full wait yields true: with a
    // delay of 2000 ms and no stop, this returns true after 2 s.
    return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void Faults::waitHung(const std::string& operation)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // This returns on a stop, a changed fault, a cleared table or HANG_LIMIT alike, so the caller
    // must read the plan again to tell them apart.
    changed_.wait_for(lock, HANG_LIMIT, [&] {
        const auto found = plans_.find(operation);
        return stopping_ || found == plans_.end() || found->second.fault != Fault::Hang;
    });
}

void Faults::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Nothing resets this flag, so once stop has run, every later slow or hung wait returns at
        // once.
        stopping_ = true;
    }
    changed_.notify_all();
}

} // namespace userver
