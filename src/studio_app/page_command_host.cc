/*
 * Runs one worker command by building a small adapter on the calling thread's stack and passing it
 * to the workspace's dispatcher, which calls back through the virtual methods when a body needs
 * the program. The overrides largely forward, adding the `Studio` that the body has no access to.
 * A few do more: one holds a project claim around a body, one turns a settings failure into an
 * empty optional, and one finds commands in a table. The adapter's sole state is its share of the
 * `Studio`, so whatever must outlast the command lives there.
 */
#include "studio_app/page_command_host.h"

#include "studio_app/build_task.h"
#include "studio_app/command_table.h"
#include "studio_app/photo_upload.h"
#include "studio_app/site_pull.h"
#include "studio_app/site_service.h"
#include "studio_app/trash_commands.h"

namespace tq::studio_app {
namespace {

class PageCommandHost final : public studio::StudioHost {
 public:
  // The pointer must not be null: the methods that use it dereference it without a check.
  explicit PageCommandHost(std::shared_ptr<Studio> studio) : studio_(std::move(studio)) {}

  std::filesystem::path sites_root() const override { return studio_->sites_root(); }
  void send_reply(const Json& reply_id, const studio::CommandAnswer& answer) override {
    studio_->send_reply(reply_id, answer);
  }
  // The claim is a named local, so it is held until `work` has returned; an unnamed temporary
  // would release it before the body ran. If the claim is refused, `work` is not called and the
  // refusal becomes the answer.
  studio::CommandAnswer claim_project(const std::string& key,
                                      const std::function<studio::CommandAnswer()>& work) override {
    TQ_ASSIGN_OR_RETURN(const ProjectClaim claim, studio_->claim_project(key));
    return work();
  }
  void cancel_backup_and_wait(const std::string& slug) override { studio_->cancel_backup_and_wait(slug); }
  void finish_pending_renames(const std::string& slug) override { studio_->finish_pending_renames(slug); }
  void queue_backup(const std::string& slug, bool urgent) override { studio_->queue_backup(slug, urgent); }
  void clear_task_running() override { studio_->task_running.store(false); }
  // The reason for a failure is dropped here: the body learns that there are no settings, not why.
  std::optional<live::LiveConfig> live_settings() override {
    auto settings = site_service_settings(*studio_);
    if (!settings.ok()) return std::nullopt;
    return std::move(settings).value();
  }

  // The `studio_app::` qualifier is needed here and in the overrides like it, because the bare
  // name would find this member first and hide the free function.
  studio::CommandAnswer pull_site_files(const live::LiveConfig& live, const std::string& slug,
                                        const std::string& name) override {
    return studio_app::pull_site_files(*studio_, live, slug, name);
  }
  studio::CommandAnswer list_live_projects(const live::LiveConfig& live) override {
    return studio_app::list_live_projects(*studio_, live);
  }
  studio::CommandAnswer previews_from_projects(const Json& projects) override {
    return studio_app::previews_from_projects(projects, studio_->sites_root());
  }
  studio::CommandAnswer request_preview_link(const live::LiveConfig& live, const std::string& slug,
                                             std::optional<uint64_t> version) override {
    return studio_app::request_preview_link(*studio_, live, slug, version);
  }
  studio::CommandAnswer delete_project_preview(const live::LiveConfig& live, const std::string& slug,
                                               uint64_t version) override {
    return studio_app::delete_project_preview(*studio_, live, slug, version);
  }
  studio::CommandAnswer purge_trashed_project(const std::string& slug) override {
    return studio_app::purge_trashed_project(*studio_, slug);
  }
  // The first row with this name and a function to run wins. A row that has the name but no
  // function is passed over, so it ends in the same answer as a name not in the table.
  studio::CommandAnswer thin_command(const std::string& command, const Json& args) override {
    for (const CommandRow& row : command_table()) {
      if (row.name == command && row.run) return row.run(*studio_, args);
    }
    return make_err("Unknown command: " + command);
  }
  Result<std::vector<studio::PhotoUpload>, std::string> upload_photos(const Json& args) override {
    return studio_app::upload_photos(args);
  }
  // Sends the batch and returns the service's answer, whereas the free function of the same name
  // only builds the form's text.
  studio::CommandAnswer photo_upload_body(const live::LiveConfig& live,
                                          const std::vector<studio::PhotoUpload>& photos) override {
    return upload_photo_batch(*studio_, live, photos);
  }
  studio::CommandAnswer import_contacts(const live::LiveConfig& live, const std::string& slug, const std::string& csv,
                                        bool attested) override {
    return studio_app::import_contacts(*studio_, live, slug, csv, attested);
  }
  void run_task_start(const Json& reply_id, const Json& args) override {
    studio_app::run_task_start(*studio_, reply_id, args);
  }
  studio::CommandAnswer confirm_task_change(const live::LiveConfig& live, const std::string& task_id) override {
    return studio_app::confirm_task_change(*studio_, live, task_id);
  }
  studio::CommandAnswer publish_version(const live::LiveConfig& live, const std::string& slug,
                                        std::optional<uint64_t> version) override {
    return studio_app::publish_version(*studio_, live, slug, version);
  }

 private:
  std::shared_ptr<Studio> studio_;
};

}  // namespace

void run_worker_command(const std::shared_ptr<Studio>& studio, std::string_view command, const Json& args,
                        const Json& reply_id) {
  // The host dies with this call, so a body must not keep a reference to it for later work.
  PageCommandHost host(studio);
  studio::run_project_command(host, command, args, reply_id);
}

}  // namespace tq::studio_app
