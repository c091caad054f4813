#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One server of the daemon, or the mode's runtime: constructed means bound
// and running, destroyed means stopped and joined. The two halves of the
// stop are apart so that a stack of services can ask all of them first and
// wait for each only then: a server still serving while another is joined
// would reach a runtime that has stopped, or hold the stop up for its own
// time-outs.
class Service {
public:
    virtual ~Service() = default;
    // Asks the service to end what it serves, without waiting for it. Any
    // number of times; only the first has an effect.
    virtual void requestStop() {}
    // Waits until the service has ended: its threads are joined and nothing
    // of it runs any more. After requestStop(); any number of times.
    virtual void join() {}
};

// The daemon's services in start-up order. start() adds one; a service that
// cannot start makes the status non-zero, and every start after it is
// skipped. unwind() (also on destruction) ends them in two phases: every
// service is asked to stop, in start-up order; then, from the last started
// to the first, each is joined and released. What a service uses is started
// before it, so nothing is released while a later service may still reach
// it. An exception from a service while it stops is logged and does not keep
// the others from stopping.
class ServiceStack {
public:
    ServiceStack() = default;
    ~ServiceStack() { unwind(); }
    ServiceStack(const ServiceStack&) = delete;
    ServiceStack& operator=(const ServiceStack&) = delete;

    // Adds the service that `create` returns. A server's own start-up rules
    // stay where it is made (see startServer); a null service, or an
    // exception from `create`, is a failed start. Gives the service, or null
    // when its start failed or an earlier one had.
    template <typename S, typename Create>
    S* start(const std::string& name, Create&& create) {
        if (!ok_) {
            return nullptr;
        }
        std::unique_ptr<S> made;
        ok_ = guarded(name, "start", [&]() { made = create(); }) && made;
        if (!ok_) {
            return nullptr;
        }
        S* service = made.get();
        services_.push_back({name, std::move(made)});
        return service;
    }

    bool ok() const { return ok_; }
    // 0 when every service started, else 1.
    int status() const { return ok_ ? 0 : 1; }
    size_t size() const { return services_.size(); }

    void unwind();

private:
    struct Entry {
        std::string name;
        std::unique_ptr<Service> service;
    };
    // Runs one step of a service; an exception is logged with the service's
    // name and gives false.
    static bool guarded(const std::string& name, const char* step, const std::function<void()>& run);

    std::vector<Entry> services_;
    bool ok_ = true;
};
