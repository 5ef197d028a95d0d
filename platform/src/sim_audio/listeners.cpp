// Property listeners: registrations, the queue of notifications and the
// notifier thread that calls them.
#include "sim_audio/impl.hpp"

namespace platform::sim {

namespace {

// A registered address matches when each of its three fields equals the notified one or is that
// field's wildcard. The notified address is compared as given, so a wildcard in it matches only a
// registration that holds the same wildcard.
bool address_matches(const AudioObjectPropertyAddress& reg, const AudioObjectPropertyAddress& a) {
  return (reg.mSelector == a.mSelector || reg.mSelector == kAudioObjectPropertySelectorWildcard) &&
         (reg.mScope == a.mScope || reg.mScope == kAudioObjectPropertyScopeWildcard) &&
         (reg.mElement == a.mElement || reg.mElement == kAudioObjectPropertyElementWildcard);
}

}  // namespace

// Only queues the address under lmu and wakes the notifier. Listeners run later on the notifier
// thread, so a caller holding mu never runs a listener inside its own lock.
void SimAudioSystem::Impl::notify(AudioObjectID obj, AudioObjectPropertySelector sel,
            AudioObjectPropertyScope scope,
            AudioObjectPropertyElement element) {
  {
    std::lock_guard lk(lmu);
    queue.emplace_back(obj, AudioObjectPropertyAddress{sel, scope, element});
  }
  lcv.notify_all();
}

// Takes one queued notification at a time, collects the active registrations on that object whose
// address matches, and calls each of them with lmu released, so a listener may add or remove
// listeners. notifier_id is stored first so that removal and flush can tell when they are running
// on this thread.
void SimAudioSystem::Impl::notifier_main() {
  set_thread_name("sim-notify");
  {
    std::lock_guard lk(lmu);
    notifier_id = std::this_thread::get_id();
  }
  std::unique_lock lk(lmu);
  std::vector<std::shared_ptr<Registration>> matched;
  for (;;) {
    lcv.wait(lk, [&] { return notifier_stop || !queue.empty(); });
    if (notifier_stop) return;
    auto [obj, addr] = queue.front();
    queue.pop_front();
    notifier_busy = true;
    matched.clear();
    // matched holds shared pointers, so a registration erased from regs during a call stays alive
    // until this loop has finished with it.
    for (auto& r : regs)
      if (r->active && r->object == obj && address_matches(r->address, addr)) matched.push_back(r);
    for (auto& r : matched) {
      if (!r->active) continue;  // removed meanwhile: no call starts after removal
      // running counts calls in progress. RemovePropertyListener waits for it to drop, and the
      // notify_all after the decrement wakes that wait.
      r->running++;
      notifier_current = r.get();
      lk.unlock();
      r->proc(obj, 1, &addr, r->client);
      lk.lock();
      notifier_current = nullptr;
      r->running--;
      lcv.notify_all();
    }
    matched.clear();
    // notifier_busy stays true for the whole batch. Without it, flush_notifications could return
    // while the listeners of the item just popped are still running, because the queue is already
    // empty at that point.
    notifier_busy = false;
    lcv.notify_all();
  }
}

// ---- listeners ----

OSStatus SimAudioSystem::AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                                        AudioObjectPropertyListenerProc listener, void* client_data) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard lk(impl_->mu);
    if (auto s = impl_->injected(SimCall::AddPropertyListener, object, address)) return *s;
    if (!impl_->object_exists(object)) return kAudioHardwareBadObjectError;
  }
  // Registrations live under lmu, not mu. An identical registration is added again rather than
  // merged, so each copy gets its own calls.
  std::lock_guard lk(impl_->lmu);
  auto reg = std::make_shared<Registration>();
  *reg = Registration{object, *address, listener, client_data, true, 0};
  impl_->regs.push_back(std::move(reg));
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::AudioObjectRemovePropertyListener(AudioObjectID object,
                                                           const AudioObjectPropertyAddress* address,
                                                           AudioObjectPropertyListenerProc listener,
                                                           void* client_data) {
  if (!address || !listener) return kAudioHardwareIllegalOperationError;
  {
    std::lock_guard lk(impl_->mu);
    if (auto s = impl_->injected(SimCall::RemovePropertyListener, object, address)) return *s;
  }
  std::unique_lock lk(impl_->lmu);
  auto& regs = impl_->regs;
  auto it = std::find_if(regs.begin(), regs.end(), [&](const std::shared_ptr<Registration>& r) {
    return r->object == object && r->address == *address && r->proc == listener && r->client == client_data;
  });
  if (it == regs.end()) return kAudioHardwareUnknownPropertyError;
  std::shared_ptr<Registration> reg = *it;
  regs.erase(it);
  // Once the flag is cleared under lmu, no new call can start. The wait then covers a call that is
  // already running. When the removal comes from inside that very listener, its own call counts as
  // one, so waiting for zero would never end.
  reg->active = false;
  // Wait for a running call, except the one we may be inside of.
  const bool inside = std::this_thread::get_id() == impl_->notifier_id && impl_->notifier_current == reg.get();
  impl_->lcv.wait(lk, [&] { return reg->running == (inside ? 1 : 0); });
  return kAudioHardwareNoError;
}

void SimAudioSystem::flush_notifications() {
  std::unique_lock lk(impl_->lmu);
  // On the notifier thread this returns at once, because waiting there for an empty queue would
  // mean waiting on itself.
  if (std::this_thread::get_id() == impl_->notifier_id) return;
  impl_->lcv.wait(lk, [&] { return impl_->queue.empty() && !impl_->notifier_busy; });
}

std::size_t SimAudioSystem::listener_count() const {
  std::lock_guard lk(impl_->lmu);
  return impl_->regs.size();
}
}  // namespace platform::sim
