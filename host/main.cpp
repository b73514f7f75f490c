// The game host: reads its options, brings the runtime up in a fixed order
// and runs the game's own entry point. The order is the contract: the extra
// shims before the boot tables, the game's names before any adaptation,
// every hook before the guest runs, the presenter before the display sizes.
#include <cstdio>

#include "host/extra_shims.h"
#include "host/options.h"
#include "host/pending.h"
#include "host/script.h"
#include "host/signals.h"
#include "host/startup.h"
#include "runtime/boot_tables.h"

int host_main(int argc, char** argv) {
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    HostOptions options;
    int code = parse_host_options(argc, argv, &options);
    if (code != kGoOn) return code;
    if (check_display(options) != 0) return 1;
    apply_immediate_options(options);

    HostRun run{};
    if ((code = map_game_drives(options, &run)) != kGoOn) return code;
    if ((code = find_executable(options, &run)) != kGoOn) return code;
    identify_build(&run);
    install_fault_handlers();
    set_primary_in_video_memory();
    register_extra_shims();
    shim_register_all();
    print_banner();
    if ((code = map_executable(&run)) != kGoOn) return code;
    load_guest_names(run);
    install_adaptations(options, run.image);
    enter_main_module(run);
    if (!options.run_game) return dry_run_bind(run);

    if ((code = bind_for_run(run)) != kGoOn) return code;
    if ((code = set_guest_command_line(options, &run)) != kGoOn) return code;
    if ((code = enter_game_folder(run)) != kGoOn) return code;
    set_default_screen(options);
    if (start_presenter(options) != 0) return 1;
    offer_display_sizes(options);
    set_frame_recorder_idle_hook(options);
    start_script();
    start_watchdog(options.watchdog_seconds);
    run_entry_point(run);
}

int main(int argc, char** argv) { return host_main(argc, argv); }
