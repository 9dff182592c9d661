// The debug server's command table: one row per command, in the order the
// server searches it (exact names, from the top). The command families add
// their rows here, each with its handler from the family's own file and,
// for the one family that writes its errors as "err", that key.
#include "psx-runtime/diagnostics/diag_server.h"

// ---- Handlers, by the file that holds them ----------------------------------------

// diag_cmd_profile.cpp: profiling, run-loop switches, lockstep and frame records.
void handle_phase_profile(int id, const char* request);
// The parameter types belong to the C++ symbol name, so a definition in a family's file with
// another parameter list would be a different overload; the table would still compile and the link
// would fail on the missing symbol. All these handlers share the global namespace with the rest of
// the program, so a new one needs a name no other file uses.
void handle_starv_ring(int id, const char* request);
void handle_data_shards(int id, const char* request);
void handle_vsync_query_hle(int id, const char* request);
void handle_warm_cd_route(int id, const char* request);
// The phase sampler is the exception to the one-thread rule: its own thread writes the figures
// while the emulation thread may be reading them, so the parts of a slot need not add up to its
// total. In the hot tables a key that finds no place within 16 probes goes to the drop counter, so
// counts are a lower bound whenever debug_hot_drops is not zero.
void handle_phase_hot(int id, const char* request);
void handle_idle_skip(int id, const char* request);
void handle_lockstep(int id, const char* request);
void handle_lockstep_func(int id, const char* request);
void handle_ping(int id, const char* request);
void handle_xlate(int id, const char* request);
void handle_parity_dump(int id, const char* request);
void handle_parity_ctl(int id, const char* request);
void handle_devtrace_dump(int id, const char* request);
void handle_devtrace_ctl(int id, const char* request);
void handle_latency(int id, const char* request);
void handle_vk_perf(int id, const char* request);
void handle_game_options(int id, const char* request);
void handle_stack_profile(int id, const char* request);
void handle_xprobe(int id, const char* request);
void handle_xprobe_arm(int id, const char* request);
void handle_xprobe_watch(int id, const char* request);
void handle_ce_profile(int id, const char* request);
// The row "frame" stands above "frame_fingerprint", "frame_perf", "frame_range" and
// "frame_timeseries". Because the whole name is compared, it does not swallow them; a search by
// prefix would end here for all four.
void handle_frame(int id, const char* request);
// The fingerprint ring holds 32768 records against 36000 in the frame history. At 60 frames a
// second that is about 546 seconds against 600, so a frame can still be in the history when its
// fingerprint has already been overwritten.
void handle_frame_fingerprint(int id, const char* request);
void handle_record_frame(int id, const char* request);
// Code that reads the read records has to allow for two empty states: debug_read_records returns
// null before the first arming, and the armed frame is -1 when there is none. A signed 64-bit
// frame is used so that frame 0 stays a frame that can be armed. The overflow count tells whether
// the list is complete.
void handle_record_frame_dump(int id, const char* request);

// diag_cmd_cpu.cpp: CPU, memory, interrupts, root counters and the scheduler.
void handle_record_reads_dump(int id, const char* request);
// Handlers run on the emulation thread, so the guest does not advance between two reads made
// inside one handler and the values of one reply belong together. Two separate requests give no
// such promise: the guest may have run on between them.
void handle_get_registers(int id, const char* request);
// Two rows lead here, "read_ram" and "dump_ram". The handler gets the id and the request text but
// not the row that matched, so both names share one behaviour unless the text itself is examined.
// A change for one of them reaches clients of the other.
void handle_read_ram(int id, const char* request);
// Number fields depend on how the client writes them when they are read with json_get_str. A bare
// 4096 comes back as "0x1000", while a quoted "4096" comes back unchanged; code that then reads
// the text as hex gets 4096 in the first case and 16534 in the second. A missing key gives null,
// which has to be tested before the text is used.
void handle_write_ram(int id, const char* request);
void handle_mem_words(int id, const char* request);
// Declarations are grouped by source file, table rows are not: this row stands between
// "ws_hud_mode" and "ws_aspect". Likewise "mem_words" follows "qvd6_freshfix" and "synth_recurse"
// stands among the gl_ rows. Search the table by name rather than by family.
void handle_kernel_bless(int id, const char* request);
void handle_synth_recurse(int id, const char* request);
void handle_irq_state(int id, const char* request);
void handle_vblank_rate(int id, const char* request);
void handle_cycles_to_next_event(int id, const char* request);
void handle_timers_state(int id, const char* request);

// diag_cmd_gpu.cpp: GPU state and the widescreen engine's controls.
void handle_gpu_state(int id, const char* request);
void handle_geom_correction(int id, const char* request);
void handle_pgxp(int id, const char* request);
void handle_ws_aspect_cone_site(int id, const char* request);
void handle_ws_margin(int id, const char* request);
void handle_ws_hud_mode(int id, const char* request);
// A request for "ws_aspect" passes the row "ws_aspect_cone_site" first, since that one stands
// higher. The exact comparison rejects it and the search goes on to this handler's row.
void handle_ws_aspect(int id, const char* request);
void handle_ws_nw(int id, const char* request);
void handle_scanline(int id, const char* request);
void handle_ws_backdrop_ring(int id, const char* request);
void handle_ws_ui_groups(int id, const char* request);
void handle_ws_backdrop_margin(int id, const char* request);
void handle_ws_backdrop_stretch(int id, const char* request);
void handle_ws_dbg_stretch(int id, const char* request);
void handle_ws_far_threshold(int id, const char* request);
void handle_ws_dome(int id, const char* request);
void handle_ws_dome_probe(int id, const char* request);
void handle_ws_census(int id, const char* request);
void handle_qvd6_freshfix(int id, const char* request);

// diag_cmd_vram.cpp: VRAM, the renderer and the presenter.
void handle_vram_peek(int id, const char* request);
void handle_gl_coh_ring(int id, const char* request);
void handle_gl_present_ring(int id, const char* request);
// Not the same command as "gl_present_ring": the two names differ by the prefix, and each has its
// own row and its own function. Their rows are neighbours, so take care to edit the right one.
void handle_present_ring(int id, const char* request);
void handle_frame_perf(int id, const char* request);
void handle_gl_ws_ablate(int id, const char* request);
void handle_gl_interp(int id, const char* request);
void handle_gl_wide_fast(int id, const char* request);
void handle_gl_fbo_peek(int id, const char* request);
void handle_gl_vram_diff(int id, const char* request);

// diag_cmd_trace.cpp: retired traces and the guest-thread context ring, the
// interpreter and code coherence, the function trace, unknown dispatches and
// BIOS calls.
void handle_chain_trace(int id, const char* request);
// This handler and the sio_ctrl_reg_ ones come from the trace file, although "sio_trace" and
// "sio_trace_window" come from diag_cmd_sio.cpp. In the table the rows of both files stand
// together, so the name alone does not tell where a handler lives; these declaration groups do.
void handle_sio_pc_trace(int id, const char* request);
void handle_sio_pc_window(int id, const char* request);
void handle_sio_ctrl_reg_trace(int id, const char* request);
void handle_sio_ctrl_reg_window(int id, const char* request);
void handle_sio_ctrl_reg_clear(int id, const char* request);
void handle_restore_trace(int id, const char* request);
void handle_restore_trace_window(int id, const char* request);
void handle_restore_trace_clear(int id, const char* request);
void handle_thread_trace(int id, const char* request);
void handle_thread_trace_clear(int id, const char* request);
void handle_thread_ctx_ring(int id, const char* request);
void handle_sreg_trace_dump(int id, const char* request);
void handle_sreg_trace_find(int id, const char* request);
void handle_sreg_trace_stats(int id, const char* request);
void handle_sreg_trace_clear(int id, const char* request);
void handle_probe_trace(int id, const char* request);
void handle_probe_clear(int id, const char* request);
void handle_dirty_ram_stats(int id, const char* request);
void handle_dirty_ram_unsupported(int id, const char* request);
void handle_dirty_block_log(int id, const char* request);
void handle_dirty_flow_log(int id, const char* request);
// The dirty_insn_ commands are split over two files. The log and its file dump are declared here,
// while handle_dirty_insn_gate comes from diag_cmd_insn.cpp.
void handle_dirty_insn_log(int id, const char* request);
// A command that writes a file at a client's name has to go through debug_dump_fopen or
// debug_dump_path, which keep it inside the dump folder. The name "run1.bin" becomes
// "debug-dumps/run1.bin"; "../run1.bin" is refused, which shows as a null file or as -1. The
// result must be tested before anything is written.
void handle_dirty_insn_dump_file(int id, const char* request);
void handle_dirty_block_dump_file(int id, const char* request);
void handle_fntrace_arm(int id, const char* request);
// Easy to confuse with handle_fntrace_clear: "fntrace_arm_clear" and "fntrace_clear" are separate
// rows with separate functions. The fn_ commands, such as "fn_clear", are a third set and come
// from diag_cmd_watch.cpp.
void handle_fntrace_arm_clear(int id, const char* request);
void handle_fntrace_armed(int id, const char* request);
void handle_fntrace_clear(int id, const char* request);
void handle_fntrace_dump(int id, const char* request);
void handle_unknown_dispatch_log(int id, const char* request);
// The ring of the BIOS-call store is made at the first record, not at start-up, so a reader of
// debug_bios_calls() must allow for there being no ring yet. The store also keeps a table of up to
// 2048 vector and function pairs with hit counts, apart from the 65536 single records.
void handle_bioscall_dump(int id, const char* request);
void handle_bios_info(int id, const char* request);
void handle_hle_dump(int id, const char* request);

// diag_cmd_spu.cpp: the SPU, the audio trace and the audio output (errors as "err").
void handle_spu_status(int id, const char* request);
// Handlers of this family call send_error like the others and do not name the key themselves; it
// is taken from the row of the running command. For id 7 the reply is
// {"id":7,"ok":false,"err":"text"}, where a row with a null key would give "error". Clearing the
// third field of a row therefore changes what clients of that command receive.
void handle_spu_voices(int id, const char* request);
// send_error puts its text into the JSON string without escaping. A message that repeated part of
// the request could contain a quote, which would end the string early and leave the client with a
// reply it cannot parse, so error texts are best kept fixed.
void handle_spu_ram(int id, const char* request);
void handle_spu_events(int id, const char* request);
void handle_spu_events_reset(int id, const char* request);
void handle_audio_stats(int id, const char* request);
void handle_audio_wav(int id, const char* request);
void handle_audio_events(int id, const char* request);

// diag_cmd_sio.cpp: the controller and memory-card port and the cards.
void handle_sio_state(int id, const char* request);
void handle_mc_status(int id, const char* request);
void handle_card_buffer_dump(int id, const char* request);
void handle_sio_arm_audit(int id, const char* request);
void handle_sio_burst_stats(int id, const char* request);
void handle_pace_state(int id, const char* request);
void handle_sio_trace(int id, const char* request);
void handle_sio_trace_window(int id, const char* request);
void handle_card_trace_dump(int id, const char* request);
// emit_card_txn_json spreads one transaction over many reply pieces, and each piece ends with a
// line feed. A single line of such a reply is therefore not a complete JSON value; a client has to
// join the pieces before it parses them.
void handle_card_txn_dump(int id, const char* request);
void handle_card_read_summary(int id, const char* request);
void handle_card_read_summary_reset(int id, const char* request);
void handle_card_data_writes(int id, const char* request);
void handle_card_data_writes_reset(int id, const char* request);
void handle_sio_irq_dump(int id, const char* request);
void handle_sio_irq_window(int id, const char* request);

// diag_cmd_cdrom.cpp: the CD-ROM drive and the DMA controller.
void handle_cdrom_state(int id, const char* request);
void handle_cdrom_sector_dump(int id, const char* request);
void handle_cdrom_sector_history(int id, const char* request);
void handle_cdrom_sector_history_clear(int id, const char* request);
void handle_cdrom_command_history(int id, const char* request);
void handle_cdrom_command_history_clear(int id, const char* request);
void handle_cdrom_trace_dump(int id, const char* request);
void handle_cdrom_trace_clear(int id, const char* request);
void handle_dma_state(int id, const char* request);
void handle_dma_trace_dump(int id, const char* request);
void handle_dma_trace_clear(int id, const char* request);
void handle_dma_cdrom_history(int id, const char* request);

// diag_cmd_watch.cpp: trace rings, address ranges and watchpoints.
void handle_wtrace_add(int id, const char* request);
// Serves the rows "wtrace_disarm" and "wtrace_del", just as handle_wtrace_add serves "wtrace_arm"
// and "wtrace_add". The older and newer spelling of a pair cannot drift apart while both rows name
// one function.
void handle_wtrace_del(int id, const char* request);
void handle_wtrace_disarm_all(int id, const char* request);
void handle_wtrace_ranges(int id, const char* request);
// One letter separates this from handle_wtrace_ranges. Both names are in the table, the plural one
// higher up, and the comparison of whole names keeps them apart.
void handle_wtrace_range(int id, const char* request);
// The rtrace table has 8 slots where the wtrace table has 64, so a list that fits one may be too
// long for the other. Given nine ranges and a max of 8, psx_debug_parse_trace_ranges returns -2; a
// syntax error gives -1 and an empty text 0. A caller must test the sign before using the result
// as a count.
void handle_rtrace_arm(int id, const char* request);
void handle_rtrace_ranges(int id, const char* request);
void handle_fn_filter(int id, const char* request);
void handle_fn_disable(int id, const char* request);
// There are 8 watchpoint slots, and a slot keeps its address as given, not reduced to the physical
// part. 0x80010000 and 0x00010000 reach the same RAM on the console but are different values in
// that field, so a plain comparison treats them as two watchpoints.
void handle_watch(int id, const char* request);
void handle_unwatch(int id, const char* request);
// A trace store counts the records written in total, which keeps growing after the ring is full.
// With 1000 records of room and a total of 1500, at most the last 1000 can still be present and
// the first 500 are gone. Readers must bound their loop by the smaller of the two, and data is
// null until the stores have been started.
void handle_wtrace_dump(int id, const char* request);
void handle_wtrace_boot_dump(int id, const char* request);
void handle_wtrace_boot_summary(int id, const char* request);
void handle_wtrace_all_dump(int id, const char* request);
void handle_wtrace_trans_dump(int id, const char* request);
void handle_call_focus_dump(int id, const char* request);
void handle_mmio_dump(int id, const char* request);
void handle_rtrace_dump(int id, const char* request);
void handle_gp1_dump(int id, const char* request);
// The value fn_dump_parse returns is the count before its upper clamp. It can be larger than a
// dump is meant to send, so it is not the number to size a loop or a buffer by.
void handle_fn_entry_dump(int id, const char* request);
void handle_fn_exit_dump(int id, const char* request);
void handle_fn_entry_tail(int id, const char* request);
void handle_evcb_walk_dump(int id, const char* request);
void handle_card_mgr_trace(int id, const char* request);
void handle_dispatch_tail(int id, const char* request);
void handle_wtrace_clear(int id, const char* request);
// Clients reach this as "wtrace_boot_reset"; there is no row "wtrace_boot_clear".
// handle_wtrace_clear has both spellings, "wtrace_reset" and "wtrace_clear", while the all, trans
// and call_focus handlers carry the word reset in their own names too. The string in the table is
// what counts for a client.
void handle_wtrace_boot_clear(int id, const char* request);
void handle_wtrace_all_reset(int id, const char* request);
void handle_wtrace_trans_reset(int id, const char* request);
void handle_call_focus_reset(int id, const char* request);
void handle_mmio_clear(int id, const char* request);
void handle_rtrace_clear(int id, const char* request);
void handle_fn_clear(int id, const char* request);
void handle_card_mgr_clear(int id, const char* request);
void handle_wtrace_stats(int id, const char* request);
void handle_wtrace_boot_stats(int id, const char* request);
void handle_wtrace_all_stats(int id, const char* request);
void handle_wtrace_trans_stats(int id, const char* request);
void handle_call_focus_stats(int id, const char* request);
void handle_rtrace_stats(int id, const char* request);
void handle_evcb_walk_stats(int id, const char* request);
void handle_fn_stats(int id, const char* request);

// diag_cmd_input.cpp: input injection, save states, turbo and the retired run control.
void handle_set_input(int id, const char* request);
void handle_press(int id, const char* request);
void handle_pad_status(int id, const char* request);
// In DebugInputState the absence of an override is -1, not 0. Zero is a possible 16-bit button
// word, and the 32-bit signed field leaves room for all of those words beside the marker. Clearing
// the field to 0 would therefore force a word on the pad instead of releasing it.
void handle_clear_input(int id, const char* request);
void handle_input_route_clear(int id, const char* request);
// The route holds at most 4096 steps, each a button word with the number of frames it lasts. The
// limit is on steps and not on time: one step of 600 frames takes a single slot, where 600 steps
// of one frame take 600.
void handle_input_route_append(int id, const char* request);
void handle_input_route_start(int id, const char* request);
void handle_input_route_stop(int id, const char* request);
void handle_input_route_status(int id, const char* request);
void handle_savestate(int id, const char* request);
void handle_savestate_status(int id, const char* request);
// The turbo_ commands come from two files: "turbo" and "turbo_state" from the input family,
// "turbo_loads" and "turbo_audio_sink" from diag_cmd_disc.cpp.
void handle_turbo(int id, const char* request);
void handle_turbo_state(int id, const char* request);
void handle_pause(int id, const char* request);
// The handle_ prefix is needed here, since continue is a C++ keyword and could not name a
// function. It also keeps the neighbour "pause" clear of the POSIX function of that name.
void handle_continue(int id, const char* request);
void handle_step(int id, const char* request);
void handle_run_to_frame(int id, const char* request);
// A handler that ended the process on the spot would take its own reply down with it.
// debug_server_request_quit avoids this by leaving the shutdown to the emulation thread's next
// poll, so code after that call still runs.
void handle_quit(int id, const char* request);

// diag_cmd_probe.cpp: guest-state probes and the server's arming tables.
void handle_evcb_snapshot(int id, const char* request);
void handle_imask_trace(int id, const char* request);
// Commands that begin with card_ come from three files: this one from the probe file,
// "card_mgr_trace" and "card_mgr_clear" from diag_cmd_watch.cpp, and the buffer, trace,
// transaction, summary and data-write commands from diag_cmd_sio.cpp.
void handle_card_handoff(int id, const char* request);
void handle_freeze_check(int id, const char* request);
void handle_d44_ring(int id, const char* request);
void handle_irqctx_ring(int id, const char* request);
void handle_sp_ring(int id, const char* request);
// Separate from the display_ring_ commands, which are declared further down from
// diag_cmd_capture.cpp.
void handle_disp_ring(int id, const char* request);
// The cycle watch has room for 1024 hits, and max_hits must stay within 1 to 1024 or the ring
// would be overrun. Its last address and last cycle are signed 64-bit values set to -1 on arming,
// so that address 0 and cycle 0 remain distinct from "nothing seen yet".
void handle_cyc_watch(int id, const char* request);
void handle_cyc_watch_dump(int id, const char* request);
void handle_cyc_watch_clear(int id, const char* request);
// Probes are stored by physical address, and pc_probe_parse_list adds to those already present
// instead of replacing them. The list "0x80010000,0x00010000,0" leaves one new probe at
// 0x00010000: the second entry has the same physical part and the 0 is skipped. With all 16 slots
// taken, further addresses are not added.
void handle_pc_probe_arm(int id, const char* request);
void handle_pc_probe_dump(int id, const char* request);
void handle_pc_probe_clear(int id, const char* request);
void handle_capture_freeze(int id, const char* request);
// The bounds of the dirty break are kept as given, unlike the trace ranges, which hold physical
// parts. A range from 0x80010000 to 0x80020000 does not contain 0x00010000, so bounds and tested
// addresses must use the same segment.
void handle_dirty_break_range(int id, const char* request);
void handle_dirty_break_clear(int id, const char* request);
void handle_dirty_break_state(int id, const char* request);
// "dispatch_stats" and "dispatch_check" come from this file, but "dispatch_tail" is declared above
// from diag_cmd_watch.cpp, although the three rows stand together in the table.
void handle_dispatch_stats(int id, const char* request);
void handle_dispatch_check(int id, const char* request);
// diag_cmd_frames.cpp: the frame history and its RAM windows.
void handle_history(int id, const char* request);
// The history has room for 36000 frames, about ten minutes at 60 frames a second. A request for a
// frame outside what is kept must be treated as not found, and the history pointer is null until
// the stores have been started.
void handle_get_frame(int id, const char* request);
void handle_frame_range(int id, const char* request);
void handle_frame_timeseries(int id, const char* request);
// In a frame record verify_pass is -1 for a frame that was not verified. Testing the field for
// truth would count such a frame as passed, so a search for failures has to tell -1 from the other
// values.
void handle_first_failure(int id, const char* request);
void handle_read_frame_ram(int id, const char* request);
// Four windows of 128 bytes are kept in each frame record, 512 bytes a frame. The record also
// carries the addresses its bytes were taken from, so moving a window later does not make the
// older frames in the history ambiguous.
void handle_set_snapshot(int id, const char* request);
void handle_get_snapshots(int id, const char* request);

// diag_cmd_overlay.cpp: native overlays, the dirty code regions and the device event ring.
void handle_overlay_dump(int id, const char* request);
void handle_overlay_loader_status(int id, const char* request);
void handle_overlay_candidates(int id, const char* request);
void handle_overlay_native_ring(int id, const char* request);
void handle_overlay_irq_suppress_on(int id, const char* request);
void handle_overlay_irq_suppress_off(int id, const char* request);
void handle_overlay_irq_ratelimit(int id, const char* request);
void handle_overlay_native_event_granularity(int id, const char* request);
void handle_event_ring_dump(int id, const char* request);
void handle_event_ring_tail(int id, const char* request);
void handle_event_ring_clear(int id, const char* request);
void handle_overlay_diff_on(int id, const char* request);
void handle_overlay_diff_off(int id, const char* request);
void handle_overlay_shadow_dump(int id, const char* request);
void handle_overlay_shadow_detail(int id, const char* request);
void handle_overlay_fp_dump(int id, const char* request);
void handle_overlay_native_on(int id, const char* request);
void handle_overlay_native_off(int id, const char* request);
void handle_overlay_native_block(int id, const char* request);
void handle_overlay_cps_probe(int id, const char* request);
void handle_overlay_capture_dump(int id, const char* request);
void handle_autocompile_status(int id, const char* request);
void handle_autocompile_run(int id, const char* request);
void handle_overlay_rescan(int id, const char* request);

// diag_cmd_insn.cpp: the instruction-log gate and freeze, the call/return window and the register watches.
void handle_dirty_insn_gate(int id, const char* request);
void handle_insn_freeze(int id, const char* request);
void handle_insn_freeze_status(int id, const char* request);
void handle_insn_freeze_target(int id, const char* request);
void handle_s3_smear_watch(int id, const char* request);
void handle_callret_watch(int id, const char* request);
void handle_insn_freeze_snapshot(int id, const char* request);
void handle_ra_load_watch(int id, const char* request);

// diag_cmd_gpucmd.cpp: GPU opcode counts, the GP0 ring, upload and read histories, the quad capture and the GTE.
void handle_gpu_opcodes(int id, const char* request);
void handle_gpu_ring_stats(int id, const char* request);
// The emulation stands still while a handler runs, and the I/O thread waits for it no longer than
// its busy limit, 30,000 ms by default. A dump that sends many pieces should therefore bound its
// work.
void handle_gpu_frame_dump(int id, const char* request);
void handle_a0_history(int id, const char* request);
void handle_c0_history(int id, const char* request);
void handle_capture_quads(int id, const char* request);
void handle_get_quads(int id, const char* request);
void handle_gte_state(int id, const char* request);
void handle_gte_ring_dump(int id, const char* request);
void handle_gte_intpl_dump(int id, const char* request);
void handle_gte_frame_stats(int id, const char* request);
void handle_gte_latch_dump(int id, const char* request);

// diag_cmd_capture.cpp: screenshots, the presenter's shot and the display ring.
void handle_present_screenshot(int id, const char* request);
void handle_screenshot_file(int id, const char* request);
// png_write_rgb uses stored blocks, so the file is as large as the pixels: a 320 x 240 image has
// 240 rows of 1 filter byte and 960 colour bytes, 230,640 bytes before the chunk overhead. Larger
// pictures grow in proportion, whatever they show.
void handle_screenshot_hires(int id, const char* request);
void handle_present_shot(int id, const char* request);
void handle_present_shot_seq(int id, const char* request);
// Each of the 64 captures refers to a copy of all VRAM, 1024 x 512 pixels of 16 bits, which is 1
// MiB, so the copies of a full ring take 64 MiB. The pixel store is made at the first captured
// frame; before that there is nothing to read, and the valid field of an entry has to be checked
// first.
void handle_display_ring_get(int id, const char* request);
void handle_display_ring_aux(int id, const char* request);
void handle_display_ring_stats(int id, const char* request);
void handle_dump_buffer(int id, const char* request);
void handle_wide_full(int id, const char* request);
void handle_wide_shot(int id, const char* request);

// diag_cmd_disc.cpp: CD-ROM timing and transfers, the MDEC, the movie skip and disc loads.
void handle_cdrom_timing_dump(int id, const char* request);
void handle_cd_read_log(int id, const char* request);
void handle_cdrom_bursts(int id, const char* request);
// "cdrom_timing_dump" is a separate command whose row stands much higher, between "wtrace_dump"
// and "wtrace_stats". The row of this one is near the end, after "cdrom_bursts".
void handle_cdrom_timing(int id, const char* request);
void handle_cdrom_instant_rate(int id, const char* request);
void handle_cd_overwrite(int id, const char* request);
void handle_turbo_loads(int id, const char* request);
void handle_turbo_audio_sink(int id, const char* request);
void handle_load_transitions(int id, const char* request);
void handle_mdec_state(int id, const char* request);
void handle_mdec_trace(int id, const char* request);
void handle_mdec_trace_clear(int id, const char* request);
void handle_fmv_state(int id, const char* request);

// ---- The table -------------------------------------------------------------------

namespace {

// The search runs from the top and stops at the first equal name, so a second row with the same
// name would never be reached, nor would a row below the null one. The null row is also what ends
// the search for an unknown name; without it the loop would run off the array. The rows are not
// sorted, so a binary search would fail. To add a command, declare its handler above and put its
// row before the null row.
const DebugCommand kCommands[] = {
    {"phase_profile", handle_phase_profile, nullptr},
    {"starv_ring", handle_starv_ring, nullptr},
    {"data_shards", handle_data_shards, nullptr},
    {"vsync_query_hle", handle_vsync_query_hle, nullptr},
    {"warm_cd_route", handle_warm_cd_route, nullptr},
    {"phase_hot", handle_phase_hot, nullptr},
    {"idle_skip", handle_idle_skip, nullptr},
    {"lockstep", handle_lockstep, nullptr},
    {"lockstep_func", handle_lockstep_func, nullptr},
    {"ping", handle_ping, nullptr},
    {"xlate", handle_xlate, nullptr},
    {"parity_dump", handle_parity_dump, nullptr},
    {"parity_ctl", handle_parity_ctl, nullptr},
    {"devtrace_dump", handle_devtrace_dump, nullptr},
    {"devtrace_ctl", handle_devtrace_ctl, nullptr},
    {"latency", handle_latency, nullptr},
    {"vk_perf", handle_vk_perf, nullptr},
    {"game_options", handle_game_options, nullptr},
    {"stack_profile", handle_stack_profile, nullptr},
    {"xprobe", handle_xprobe, nullptr},
    {"xprobe_arm", handle_xprobe_arm, nullptr},
    {"xprobe_watch", handle_xprobe_watch, nullptr},
    {"ce_profile", handle_ce_profile, nullptr},
    {"frame", handle_frame, nullptr},
    {"frame_fingerprint", handle_frame_fingerprint, nullptr},
    {"record_frame", handle_record_frame, nullptr},
    {"record_frame_dump", handle_record_frame_dump, nullptr},
    {"record_reads_dump", handle_record_reads_dump, nullptr},
    {"get_registers", handle_get_registers, nullptr},
    {"read_ram", handle_read_ram, nullptr},
    {"dump_ram", handle_read_ram, nullptr},
    {"write_ram", handle_write_ram, nullptr},
    {"gpu_state", handle_gpu_state, nullptr},
    {"geom_correction", handle_geom_correction, nullptr},
    {"pgxp", handle_pgxp, nullptr},
    {"ws_aspect_cone_site", handle_ws_aspect_cone_site, nullptr},
    {"ws_margin", handle_ws_margin, nullptr},
    {"ws_hud_mode", handle_ws_hud_mode, nullptr},
    {"kernel_bless", handle_kernel_bless, nullptr},
    {"ws_aspect", handle_ws_aspect, nullptr},
    {"ws_nw", handle_ws_nw, nullptr},
    {"scanline", handle_scanline, nullptr},
    {"ws_backdrop_ring", handle_ws_backdrop_ring, nullptr},
    {"ws_ui_groups", handle_ws_ui_groups, nullptr},
    {"ws_backdrop_margin", handle_ws_backdrop_margin, nullptr},
    {"ws_backdrop_stretch", handle_ws_backdrop_stretch, nullptr},
    {"ws_dbg_stretch", handle_ws_dbg_stretch, nullptr},
    {"ws_far_threshold", handle_ws_far_threshold, nullptr},
    {"ws_dome", handle_ws_dome, nullptr},
    {"ws_dome_probe", handle_ws_dome_probe, nullptr},
    {"ws_census", handle_ws_census, nullptr},
    {"qvd6_freshfix", handle_qvd6_freshfix, nullptr},
    {"mem_words", handle_mem_words, nullptr},
    {"vram_peek", handle_vram_peek, nullptr},
    {"gl_coh_ring", handle_gl_coh_ring, nullptr},
    {"gl_present_ring", handle_gl_present_ring, nullptr},
    {"present_ring", handle_present_ring, nullptr},
    {"frame_perf", handle_frame_perf, nullptr},
    {"gl_ws_ablate", handle_gl_ws_ablate, nullptr},
    {"gl_interp", handle_gl_interp, nullptr},
    {"gl_wide_fast", handle_gl_wide_fast, nullptr},
    {"synth_recurse", handle_synth_recurse, nullptr},
    {"gl_fbo_peek", handle_gl_fbo_peek, nullptr},
    {"gl_vram_diff", handle_gl_vram_diff, nullptr},
    {"irq_state", handle_irq_state, nullptr},
    {"vblank_rate", handle_vblank_rate, nullptr},
    {"cycles_to_next_event", handle_cycles_to_next_event, nullptr},
    {"timers_state", handle_timers_state, nullptr},
    {"cdrom_state", handle_cdrom_state, nullptr},
    {"cdrom_sector_dump", handle_cdrom_sector_dump, nullptr},
    {"cdrom_sector_history", handle_cdrom_sector_history, nullptr},
    {"cdrom_sector_history_clear", handle_cdrom_sector_history_clear, nullptr},
    {"cdrom_command_history", handle_cdrom_command_history, nullptr},
    {"cdrom_command_history_clear", handle_cdrom_command_history_clear, nullptr},
    {"cdrom_trace_dump", handle_cdrom_trace_dump, nullptr},
    {"cdrom_trace_clear", handle_cdrom_trace_clear, nullptr},
    {"dma_state", handle_dma_state, nullptr},
    {"dma_trace_dump", handle_dma_trace_dump, nullptr},
    {"dma_trace_clear", handle_dma_trace_clear, nullptr},
    {"dma_cdrom_history", handle_dma_cdrom_history, nullptr},
    {"sio_state", handle_sio_state, nullptr},
    {"mc_status", handle_mc_status, nullptr},
    {"spu_status", handle_spu_status, "err"},
    {"spu_voices", handle_spu_voices, "err"},
    {"spu_ram", handle_spu_ram, "err"},
    {"spu_events", handle_spu_events, "err"},
    {"spu_events_reset", handle_spu_events_reset, "err"},
    {"audio_stats", handle_audio_stats, "err"},
    {"audio_wav", handle_audio_wav, "err"},
    {"audio_events", handle_audio_events, "err"},
    {"card_buffer_dump", handle_card_buffer_dump, nullptr},
    {"sio_arm_audit", handle_sio_arm_audit, nullptr},
    {"sio_burst_stats", handle_sio_burst_stats, nullptr},
    {"pace_state", handle_pace_state, nullptr},
    {"chain_trace", handle_chain_trace, nullptr},
    {"sio_trace", handle_sio_trace, nullptr},
    {"sio_trace_window", handle_sio_trace_window, nullptr},
    {"sio_pc_trace", handle_sio_pc_trace, nullptr},
    {"sio_pc_window", handle_sio_pc_window, nullptr},
    {"sio_ctrl_reg_trace", handle_sio_ctrl_reg_trace, nullptr},
    {"sio_ctrl_reg_window", handle_sio_ctrl_reg_window, nullptr},
    {"sio_ctrl_reg_clear", handle_sio_ctrl_reg_clear, nullptr},
    {"restore_trace", handle_restore_trace, nullptr},
    {"restore_trace_window", handle_restore_trace_window, nullptr},
    {"restore_trace_clear", handle_restore_trace_clear, nullptr},
    {"thread_trace", handle_thread_trace, nullptr},
    {"thread_trace_clear", handle_thread_trace_clear, nullptr},
    {"thread_ctx_ring", handle_thread_ctx_ring, nullptr},
    {"sreg_trace_dump", handle_sreg_trace_dump, nullptr},
    {"sreg_trace_find", handle_sreg_trace_find, nullptr},
    {"sreg_trace_stats", handle_sreg_trace_stats, nullptr},
    {"sreg_trace_clear", handle_sreg_trace_clear, nullptr},
    {"probe_trace", handle_probe_trace, nullptr},
    {"probe_clear", handle_probe_clear, nullptr},
    {"dirty_ram_stats", handle_dirty_ram_stats, nullptr},
    {"dirty_ram_unsupported", handle_dirty_ram_unsupported, nullptr},
    {"dirty_block_log", handle_dirty_block_log, nullptr},
    {"dirty_flow_log", handle_dirty_flow_log, nullptr},
    {"dirty_insn_log", handle_dirty_insn_log, nullptr},
    {"dirty_insn_dump_file", handle_dirty_insn_dump_file, nullptr},
    {"dirty_block_dump_file", handle_dirty_block_dump_file, nullptr},
    {"fntrace_arm", handle_fntrace_arm, nullptr},
    {"fntrace_arm_clear", handle_fntrace_arm_clear, nullptr},
    {"fntrace_armed", handle_fntrace_armed, nullptr},
    {"fntrace_clear", handle_fntrace_clear, nullptr},
    {"fntrace_dump", handle_fntrace_dump, nullptr},
    {"unknown_dispatch_log", handle_unknown_dispatch_log, nullptr},
    {"bioscall_dump", handle_bioscall_dump, nullptr},
    {"bios_info", handle_bios_info, nullptr},
    {"hle_dump", handle_hle_dump, nullptr},
    {"card_trace_dump", handle_card_trace_dump, nullptr},
    {"card_txn_dump", handle_card_txn_dump, nullptr},
    {"card_read_summary", handle_card_read_summary, nullptr},
    {"card_read_summary_reset", handle_card_read_summary_reset, nullptr},
    {"card_data_writes", handle_card_data_writes, nullptr},
    {"card_data_writes_reset", handle_card_data_writes_reset, nullptr},
    {"sio_irq_dump", handle_sio_irq_dump, nullptr},
    {"sio_irq_window", handle_sio_irq_window, nullptr},
    {"evcb_snapshot", handle_evcb_snapshot, nullptr},
    {"evcb_walk_dump", handle_evcb_walk_dump, nullptr},
    {"evcb_walk_stats", handle_evcb_walk_stats, nullptr},
    {"imask_trace", handle_imask_trace, nullptr},
    {"card_handoff", handle_card_handoff, nullptr},
    {"watch", handle_watch, nullptr},
    {"unwatch", handle_unwatch, nullptr},
    {"wtrace_arm", handle_wtrace_add, nullptr},
    {"wtrace_disarm", handle_wtrace_del, nullptr},
    {"wtrace_disarm_all", handle_wtrace_disarm_all, nullptr},
    {"wtrace_reset", handle_wtrace_clear, nullptr},
    {"wtrace_ranges", handle_wtrace_ranges, nullptr},
    {"wtrace_dump", handle_wtrace_dump, nullptr},
    {"cdrom_timing_dump", handle_cdrom_timing_dump, nullptr},
    {"wtrace_stats", handle_wtrace_stats, nullptr},
    {"wtrace_boot_dump", handle_wtrace_boot_dump, nullptr},
    {"wtrace_boot_summary", handle_wtrace_boot_summary, nullptr},
    {"wtrace_boot_stats", handle_wtrace_boot_stats, nullptr},
    {"wtrace_boot_reset", handle_wtrace_boot_clear, nullptr},
    {"wtrace_all_dump", handle_wtrace_all_dump, nullptr},
    {"wtrace_all_stats", handle_wtrace_all_stats, nullptr},
    {"wtrace_all_reset", handle_wtrace_all_reset, nullptr},
    {"wtrace_trans_dump", handle_wtrace_trans_dump, nullptr},
    {"wtrace_trans_stats", handle_wtrace_trans_stats, nullptr},
    {"wtrace_trans_reset", handle_wtrace_trans_reset, nullptr},
    {"call_focus_dump", handle_call_focus_dump, nullptr},
    {"call_focus_stats", handle_call_focus_stats, nullptr},
    {"call_focus_reset", handle_call_focus_reset, nullptr},
    {"wtrace_range", handle_wtrace_range, nullptr},
    {"wtrace_add", handle_wtrace_add, nullptr},
    {"wtrace_del", handle_wtrace_del, nullptr},
    {"wtrace_clear", handle_wtrace_clear, nullptr},
    {"freeze_check", handle_freeze_check, nullptr},
    {"d44_ring", handle_d44_ring, nullptr},
    {"irqctx_ring", handle_irqctx_ring, nullptr},
    {"sp_ring", handle_sp_ring, nullptr},
    {"disp_ring", handle_disp_ring, nullptr},
    {"cyc_watch", handle_cyc_watch, nullptr},
    {"cyc_watch_dump", handle_cyc_watch_dump, nullptr},
    {"cyc_watch_clear", handle_cyc_watch_clear, nullptr},
    {"pc_probe_arm", handle_pc_probe_arm, nullptr},
    {"pc_probe_dump", handle_pc_probe_dump, nullptr},
    {"pc_probe_clear", handle_pc_probe_clear, nullptr},
    {"mmio_dump", handle_mmio_dump, nullptr},
    {"mmio_clear", handle_mmio_clear, nullptr},
    {"capture_freeze", handle_capture_freeze, nullptr},
    {"rtrace_dump", handle_rtrace_dump, nullptr},
    {"rtrace_clear", handle_rtrace_clear, nullptr},
    {"rtrace_arm", handle_rtrace_arm, nullptr},
    {"rtrace_ranges", handle_rtrace_ranges, nullptr},
    {"rtrace_stats", handle_rtrace_stats, nullptr},
    {"gp1_dump", handle_gp1_dump, nullptr},
    {"mdec_state", handle_mdec_state, nullptr},
    {"mdec_trace", handle_mdec_trace, nullptr},
    {"fmv_state", handle_fmv_state, nullptr},
    {"mdec_trace_clear", handle_mdec_trace_clear, nullptr},
    {"set_input", handle_set_input, nullptr},
    {"press", handle_press, nullptr},
    {"pad_status", handle_pad_status, nullptr},
    {"clear_input", handle_clear_input, nullptr},
    {"input_route_clear", handle_input_route_clear, nullptr},
    {"input_route_append", handle_input_route_append, nullptr},
    {"input_route_start", handle_input_route_start, nullptr},
    {"input_route_stop", handle_input_route_stop, nullptr},
    {"input_route_status", handle_input_route_status, nullptr},
    {"savestate", handle_savestate, nullptr},
    {"savestate_status", handle_savestate_status, nullptr},
    {"turbo", handle_turbo, nullptr},
    {"turbo_state", handle_turbo_state, nullptr},
    {"pause", handle_pause, nullptr},
    {"continue", handle_continue, nullptr},
    {"step", handle_step, nullptr},
    {"run_to_frame", handle_run_to_frame, nullptr},
    {"dirty_break_range", handle_dirty_break_range, nullptr},
    {"dirty_break_clear", handle_dirty_break_clear, nullptr},
    {"dirty_break_state", handle_dirty_break_state, nullptr},
    {"history", handle_history, nullptr},
    {"get_frame", handle_get_frame, nullptr},
    {"frame_range", handle_frame_range, nullptr},
    {"frame_timeseries", handle_frame_timeseries, nullptr},
    {"first_failure", handle_first_failure, nullptr},
    {"read_frame_ram", handle_read_frame_ram, nullptr},
    {"set_snapshot", handle_set_snapshot, nullptr},
    {"get_snapshots", handle_get_snapshots, nullptr},
    {"screenshot", handle_present_screenshot, nullptr},
    {"screenshot_file", handle_screenshot_file, nullptr},
    {"screenshot_hires", handle_screenshot_hires, nullptr},
    {"present_shot", handle_present_shot, nullptr},
    {"present_shot_seq", handle_present_shot_seq, nullptr},
    {"display_ring_get", handle_display_ring_get, nullptr},
    {"display_ring_aux", handle_display_ring_aux, nullptr},
    {"display_ring_stats", handle_display_ring_stats, nullptr},
    {"dump_buffer", handle_dump_buffer, nullptr},
    {"wide_full", handle_wide_full, nullptr},
    {"wide_shot", handle_wide_shot, nullptr},
    {"gpu_opcodes", handle_gpu_opcodes, nullptr},
    {"gpu_ring_stats", handle_gpu_ring_stats, nullptr},
    {"gpu_frame_dump", handle_gpu_frame_dump, nullptr},
    {"a0_history", handle_a0_history, nullptr},
    {"c0_history", handle_c0_history, nullptr},
    {"capture_quads", handle_capture_quads, nullptr},
    {"get_quads", handle_get_quads, nullptr},
    {"gte_state", handle_gte_state, nullptr},
    {"gte_ring_dump", handle_gte_ring_dump, nullptr},
    {"gte_intpl_dump", handle_gte_intpl_dump, nullptr},
    {"gte_frame_stats", handle_gte_frame_stats, nullptr},
    {"gte_latch_dump", handle_gte_latch_dump, nullptr},
    {"quit", handle_quit, nullptr},
    {"dispatch_stats", handle_dispatch_stats, nullptr},
    {"dispatch_check", handle_dispatch_check, nullptr},
    {"dispatch_tail", handle_dispatch_tail, nullptr},
    {"card_mgr_trace", handle_card_mgr_trace, nullptr},
    {"card_mgr_clear", handle_card_mgr_clear, nullptr},
    {"fn_filter", handle_fn_filter, nullptr},
    {"fn_disable", handle_fn_disable, nullptr},
    {"fn_clear", handle_fn_clear, nullptr},
    {"fn_stats", handle_fn_stats, nullptr},
    {"fn_entry_dump", handle_fn_entry_dump, nullptr},
    {"fn_entry_tail", handle_fn_entry_tail, nullptr},
    {"fn_exit_dump", handle_fn_exit_dump, nullptr},
    {"overlay_dump", handle_overlay_dump, nullptr},
    {"cd_read_log", handle_cd_read_log, nullptr},
    {"overlay_loader_status", handle_overlay_loader_status, nullptr},
    {"overlay_candidates", handle_overlay_candidates, nullptr},
    {"overlay_native_ring", handle_overlay_native_ring, nullptr},
    {"overlay_irq_suppress_on", handle_overlay_irq_suppress_on, nullptr},
    {"overlay_irq_suppress_off", handle_overlay_irq_suppress_off, nullptr},
    {"overlay_irq_ratelimit", handle_overlay_irq_ratelimit, nullptr},
    {"overlay_native_event_granularity", handle_overlay_native_event_granularity, nullptr},
    {"event_ring_dump", handle_event_ring_dump, nullptr},
    {"event_ring_tail", handle_event_ring_tail, nullptr},
    {"event_ring_clear", handle_event_ring_clear, nullptr},
    {"overlay_diff_on", handle_overlay_diff_on, nullptr},
    {"overlay_diff_off", handle_overlay_diff_off, nullptr},
    {"overlay_shadow_dump", handle_overlay_shadow_dump, nullptr},
    {"overlay_shadow_detail", handle_overlay_shadow_detail, nullptr},
    {"overlay_fp_dump", handle_overlay_fp_dump, nullptr},
    {"dirty_insn_gate", handle_dirty_insn_gate, nullptr},
    {"insn_freeze", handle_insn_freeze, nullptr},
    {"insn_freeze_status", handle_insn_freeze_status, nullptr},
    {"insn_freeze_target", handle_insn_freeze_target, nullptr},
    {"s3_smear_watch", handle_s3_smear_watch, nullptr},
    {"callret_watch", handle_callret_watch, nullptr},
    {"insn_freeze_snapshot", handle_insn_freeze_snapshot, nullptr},
    {"ra_load_watch", handle_ra_load_watch, nullptr},
    {"overlay_native_on", handle_overlay_native_on, nullptr},
    {"overlay_native_off", handle_overlay_native_off, nullptr},
    {"overlay_native_block", handle_overlay_native_block, nullptr},
    {"overlay_cps_probe", handle_overlay_cps_probe, nullptr},
    {"overlay_capture_dump", handle_overlay_capture_dump, nullptr},
    {"cdrom_instant_rate", handle_cdrom_instant_rate, nullptr},
    {"cd_overwrite", handle_cd_overwrite, nullptr},
    {"cdrom_bursts", handle_cdrom_bursts, nullptr},
    {"cdrom_timing", handle_cdrom_timing, nullptr},
    {"turbo_loads", handle_turbo_loads, nullptr},
    {"turbo_audio_sink", handle_turbo_audio_sink, nullptr},
    {"load_transitions", handle_load_transitions, nullptr},
    {"autocompile_status", handle_autocompile_status, nullptr},
    {"autocompile_run", handle_autocompile_run, nullptr},
    {"overlay_rescan", handle_overlay_rescan, nullptr},
    {nullptr, nullptr, nullptr},  // end of the table
};

}  // namespace

// The array is private to this file, so this function is how other code gets at it. The pointer
// refers to constant static storage: it stays valid for the whole run and must not be freed. No
// length comes with it, so a caller walks until the null name. Code that runs commands should ask
// debug_server_commands() instead, which also honours a table installed by a test.
extern "C" const DebugCommand* debug_server_program_commands(void) { return kCommands; }
