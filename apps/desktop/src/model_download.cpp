#include "model_download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include "digest.hpp"
#include "fsx.hpp"
#include "staged_directory.hpp"
#include "uuid.hpp"

namespace desktop::model_download {
namespace {

namespace fs = std::filesystem;
namespace storage = session_core::storage;
namespace model_store = session_core::model_store;
namespace fsx = session_core::fsx;

using Result = std::expected<void, ModelDownloadError>;

ModelDownloadError fail(ModelDownloadError::Kind kind) { return ModelDownloadError::of(kind); }
std::unexpected<ModelDownloadError> refuse(ModelDownloadError::Kind kind) { return std::unexpected(fail(kind)); }
std::unexpected<ModelDownloadError> refuse_io(storage::IoError error) {
  return std::unexpected(ModelDownloadError::from_io(std::move(error)));
}

// libcurl's global set-up is not safe to race with itself; every installation
// goes through this once.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// One client with the installer's settings, reused for every file of one
// installation.
struct Client {
  Easy easy;
  HeaderList headers;
};

// Non-zero ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const StopSignal*>(user)->stop_requested() ? 1 : 0;
}

std::expected<Client, ModelDownloadError> build_client(const ClientSettings& settings) {
  if (!curl_ready()) return refuse(ModelDownloadError::Download);
  Client client{Easy(curl_easy_init()), nullptr};
  if (!client.easy) return refuse(ModelDownloadError::Download);
  // Asking for the body unencoded, and not letting libcurl decode anything,
  // keeps the counted and hashed bytes exactly those stored on the host.
  client.headers.reset(curl_slist_append(nullptr, "Accept-Encoding: identity"));
  if (!client.headers) return refuse(ModelDownloadError::Download);
  CURL* e = client.easy.get();
  const std::string agent(kUserAgent);
  const long read_bound = static_cast<long>(settings.read_bound.count());
  bool ok = curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, client.headers.get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
            // https only, for the first request and for every redirect: a
            // redirect may not downgrade the transfer or switch the scheme.
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kConnectTimeout.count())) == CURLE_OK &&
            // No bound on the whole transfer; a response or a read that
            // brings less than one byte over the bound ends it.
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, read_bound) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBufferBytes)) == CURLE_OK;
  // libcurl calls this about once a second whatever arrives (while it
  // connects, waits for the head, or waits for the next byte of the body),
  // so a stop is seen even while the host sends nothing.
  if (ok && settings.stop != nullptr) {
    ok = curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_transfer_info) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_XFERINFODATA, settings.stop) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  }
  if (ok && settings.ca_file) ok = curl_easy_setopt(e, CURLOPT_CAINFO, settings.ca_file->c_str()) == CURLE_OK;
  if (!ok) return refuse(ModelDownloadError::Download);
  return client;
}

bool success_status(long status) { return status >= 200 && status <= 299; }

// The state of one file's transfer, shared with the body callback.
struct FileTransfer {
  CURL* easy = nullptr;
  fs::path path;
  std::uint64_t expected_bytes = 0;
  std::uint64_t count = 0;
  std::uint64_t* total = nullptr;
  const Progress* progress = nullptr;
  const StopSignal* stop = nullptr;
  fsx::UniqueFd fd;
  bool opened = false;
  session_core::digest::Sha256 hash;
  std::optional<ModelDownloadError> error;
  // An exception of the progress operation (a panic on a poisoned lock) may
  // not unwind through libcurl's frames: it is carried past them and rethrown.
  std::exception_ptr fault;

  // Runs once the final response's head is known, before the first byte is
  // kept: a refused status is Download, a declared length other than the
  // expected one is Mismatch, and only then is the file created.
  Result open() {
    opened = true;
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || !success_status(status)) {
      return refuse(ModelDownloadError::Download);
    }
    curl_off_t declared = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK) declared = -1;
    if (declared >= 0 && static_cast<std::uint64_t>(declared) != expected_bytes) {
      return refuse(ModelDownloadError::Mismatch);
    }
    auto created =
        fsx::open_at(AT_FDCWD, path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (!created) return refuse_io(storage::IoError::from_code(created.error()));
    fd = std::move(*created);
    // The mode is exactly 0600 whatever the umask left.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return refuse_io(storage::IoError::last_errno());
    return {};
  }

  Result take(const char* data, std::size_t size) {
    if (stop != nullptr && stop->stop_requested()) return refuse(ModelDownloadError::Download);
    if (!opened) {
      if (auto ok = open(); !ok) return ok;
    }
    if (size > std::numeric_limits<std::uint64_t>::max() - count || count + size > expected_bytes) {
      return refuse(ModelDownloadError::Mismatch);
    }
    count += size;
    if (auto wrote = fsx::write_all(fd.get(), std::string_view(data, size)); !wrote) {
      return refuse_io(storage::IoError::from_code(wrote.error()));
    }
    hash.update(data, size);
    *total += size;
    if (*progress) (*progress)(*total);
    return {};
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<FileTransfer*>(user);
  const std::size_t bytes = size * count;
  // Anything but `bytes` makes libcurl stop with a write error.
  const std::size_t stop = bytes == 0 ? 1 : 0;
  try {
    if (auto ok = transfer->take(data, bytes); !ok) {
      transfer->error = ok.error();
      return stop;
    }
  } catch (...) {
    transfer->fault = std::current_exception();
    return stop;
  }
  return bytes;
}

Result fetch_file(Client& client, const fs::path& staging, const model_store::DownloadFile& file,
                  std::uint64_t& total, const Progress& progress, const StopSignal* stop) {
  // The names come from a pinned catalog or from the program itself; one that
  // is not a single plain name would reach outside the staging directory.
  auto name = storage::private_child_name(file.name);
  if (!name) return refuse(ModelDownloadError::Storage);

  FileTransfer transfer;
  transfer.easy = client.easy.get();
  transfer.path = staging / *name;
  transfer.expected_bytes = file.bytes;
  transfer.total = &total;
  transfer.progress = &progress;
  transfer.stop = stop;

  const std::string url(file.url);
  CURL* e = client.easy.get();
  if (curl_easy_setopt(e, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body) != CURLE_OK ||
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer) != CURLE_OK) {
    return refuse(ModelDownloadError::Download);
  }
  const CURLcode performed = curl_easy_perform(e);
  // Nothing may point at this transfer once it is gone.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  if (transfer.fault) std::rethrow_exception(transfer.fault);
  if (transfer.error) return std::unexpected(*transfer.error);
  if (performed != CURLE_OK) return refuse(ModelDownloadError::Download);
  // An empty body never reached the callback: its head is checked here.
  if (!transfer.opened) {
    if (auto ok = transfer.open(); !ok) return ok;
  }
  long status = 0;
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || !success_status(status)) {
    return refuse(ModelDownloadError::Download);
  }
  if (auto synced = fsx::full_sync(transfer.fd.get()); !synced) {
    return refuse_io(storage::IoError::from_code(synced.error()));
  }
  if (transfer.count != transfer.expected_bytes) return refuse(ModelDownloadError::Mismatch);
  // Exact comparison: a digest declared in upper case never matches.
  if (transfer.hash.finish_hex() != file.sha256) return refuse(ModelDownloadError::Mismatch);
  return {};
}

Result fetch_into(const fs::path& staging, const ModelOperations& model, const Progress& progress,
                  const ClientSettings& settings) {
  auto client = build_client(settings);
  if (!client) return std::unexpected(client.error());
  std::uint64_t total = 0;
  for (const auto& file : model.files) {
    if (auto ok = fetch_file(*client, staging, file, total, progress, settings.stop); !ok) return ok;
  }
  if (auto written = storage::durable_create_new(staging / std::string(model_store::kInstallReceiptName),
                                                 model.receipt_bytes);
      !written) {
    return refuse_io(written.error());
  }
  if (auto verified = model.verify_directory(staging, true); !verified) {
    return std::unexpected(ModelDownloadError::from_store(verified.error()));
  }
  return {};
}

std::uint64_t full_size(const ModelOperations& model) {
  std::uint64_t total = 0;
  for (const auto& file : model.files) total += file.bytes;
  return total;
}

}  // namespace

std::string display(const ModelDownloadError& error) {
  switch (error.kind) {
    case ModelDownloadError::Download:
      return std::string(kDownloadText);
    case ModelDownloadError::Mismatch:
      return std::string(kMismatchText);
    case ModelDownloadError::Storage:
      return std::string(kStorageText);
    case ModelDownloadError::Io:
      return error.io ? storage::display(*error.io) : std::string();
    case ModelDownloadError::Store:
      return error.store ? model_store::display(*error.store) : std::string();
  }
  return std::string();
}

Result install_operations(const storage::StorageRoot& root, const ModelOperations& model, const Progress& progress,
                          const ClientSettings& settings) {
  const StopSignal::Running running(settings.stop);
  if (settings.stop != nullptr && settings.stop->stop_requested()) return refuse(ModelDownloadError::Download);
  auto models = root.resolve(fs::path(storage::kModelsDir));
  if (!models) return refuse(ModelDownloadError::Storage);
  if (auto made = storage::create_private_dir(*models); !made) return refuse_io(made.error());

  const fs::path relative = model.relative_path;
  const fs::path parent_relative = relative.parent_path();
  if (parent_relative.empty()) return refuse(ModelDownloadError::Storage);
  fs::path prefix;
  for (const auto& component : parent_relative) {
    prefix /= component;
    auto resolved = root.resolve(prefix);
    if (!resolved) return refuse(ModelDownloadError::Storage);
    if (auto made = storage::create_private_dir(*resolved); !made) return refuse_io(made.error());
  }
  auto parent = root.resolve(parent_relative);
  auto target = root.resolve(relative);
  if (!parent || !target) return refuse(ModelDownloadError::Storage);

  // The target is looked at as itself, never through a link: a link there is
  // refused and left alone, and only a real directory is verified or removed.
  struct stat st{};
  if (::lstat(target->c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return refuse(ModelDownloadError::Storage);
    if (model.verify_directory(*target, true)) {
      if (auto activated = model.activate(root); !activated) {
        return std::unexpected(ModelDownloadError::from_store(activated.error()));
      }
      if (progress) progress(full_size(model));
      return {};
    }
    if (auto removed = session_core::staging::remove_tree(*target); !removed) return refuse_io(removed.error());
    if (auto synced = storage::sync_directory(*parent); !synced) return refuse_io(synced.error());
  } else if (errno != ENOENT) {
    return refuse_io(storage::IoError::last_errno());
  }

  const fs::path staging = *models / (std::string(model_store::kInstallStagingPrefix) + session_core::uuid::new_v4());
  if (auto made = storage::create_private_dir(staging); !made) return refuse_io(made.error());
  const auto discard_staging = [&] {
    (void)session_core::staging::remove_tree(staging);
    (void)storage::sync_directory(*models);
  };
  Result fetched;
  try {
    fetched = fetch_into(staging, model, progress, settings);
  } catch (...) {
    discard_staging();
    throw;
  }
  if (!fetched) {
    discard_staging();
    return fetched;
  }

  // Never over something that appeared meanwhile.
  if (auto renamed = session_core::staging::rename_noreplace(staging, *target); !renamed) {
    discard_staging();
    return refuse_io(renamed.error());
  }
  if (auto synced = storage::sync_directory(*parent); !synced) return refuse_io(synced.error());
  if (auto synced = storage::sync_directory(*models); !synced) return refuse_io(synced.error());
  if (auto activated = model.activate(root); !activated) {
    return std::unexpected(ModelDownloadError::from_store(activated.error()));
  }
  return {};
}

}  // namespace desktop::model_download
