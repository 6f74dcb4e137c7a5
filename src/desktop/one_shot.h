// A channel that carries one value from one thread to another. The receiver learns either the
// value or that none will come: a sender destroyed without sending closes the channel.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tidora {

inline constexpr std::string_view kClosedChannelText = "receiving on a closed channel";

namespace one_shot_detail {
template <typename T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool closed = false;
  bool receiver_gone = false;
};
}  // namespace one_shot_detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<one_shot_detail::State<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) = delete;
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  // Hands over the value; false when the receiver is gone (the value is dropped) or the value
  // was already sent.
  bool send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->receiver_gone) return false;
    state_->value = std::move(value);
    state_->closed = true;
    state_->ready.notify_all();
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->ready.notify_all();
  }
  std::shared_ptr<one_shot_detail::State<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::State<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // Waits, without a time limit, for the value or for the sender to go without sending.
  std::expected<T, std::string> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->closed; });
    if (!state_->value) return std::unexpected(std::string(kClosedChannelText));
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

 private:
  std::shared_ptr<one_shot_detail::State<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot_channel() {
  auto state = std::make_shared<one_shot_detail::State<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tidora
