/*
 * Memory layout of a firmware image on the chip, as far as the image's own
 * footprint goes: code and constants in the code region, initialised data
 * copied to RAM at start-up, zeroed data and the start-up stack in RAM. The
 * platform (RTOS, Wi-Fi stack) lives in the rest of the chip's memory and is
 * not part of this link; the RTOS gives each task its stack.
 *
 * The region sizes are the image's share of the chip. An image that outgrows
 * them fails to link. __code_size, __ram_size and __startup_stack_size may be
 * set per image with --defsym.
 */
ENTRY(_start)

MEMORY
{
  code (rx!w) : ORIGIN = 0x00000000, LENGTH = DEFINED(__code_size) ? __code_size : 512K
  ram (w!rx)  : ORIGIN = DEFINED(__ram_origin) ? __ram_origin : 0x20000000, LENGTH = DEFINED(__ram_size) ? __ram_size : 128K
}

PHDRS
{
  text PT_LOAD;
  ram PT_LOAD;
  ram_init PT_LOAD;
  tls PT_TLS;
}

SECTIONS
{
  PROVIDE(__stack = ORIGIN(ram) + LENGTH(ram));

  /* Start-up code and the exception vectors come first. */
  .init : {
    KEEP(*(.text.init.enter))
    KEEP(*(.data.init.enter))
    KEEP(*(SORT_BY_NAME(.init) SORT_BY_NAME(.init.*)))
  } >code AT>code :text

  .text : {
    *(.text.unlikely .text.unlikely.*)
    *(.text.startup .text.startup.*)
    *(.text .text.*)
    *(.gnu.linkonce.t.*)
    KEEP(*(.fini .fini.*))
    __text_end = .;
  } >code AT>code :text

  .rodata : {
    *(.rodata .rodata.*)
    *(.gnu.linkonce.r.*)
    *(.data.rel.ro .data.rel.ro.*)
    *(.got .got.*)
    . = ALIGN(8);
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array))
    PROVIDE_HIDDEN(__preinit_array_end = .);
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.init_array .ctors))
    PROVIDE_HIDDEN(__init_array_end = .);
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
    KEEP(*(.fini_array .dtors))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } >code AT>code :text

  /*
   * Unwind tables. Firmware is built without exceptions, so these only hold
   * "cannot unwind" entries; they are kept so that a reference to a
   * personality routine stays visible to the image check instead of being
   * discarded with them.
   */
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >code AT>code :text
  .ARM.exidx : {
    PROVIDE(__exidx_start = .);
    *(.ARM.exidx*)
    PROVIDE(__exidx_end = .);
  } >code AT>code :text

  .data : ALIGN_WITH_INPUT {
    *(.data .data.*)
    *(.gnu.linkonce.d.*)
    . = ALIGN(8);
    *(.sdata .sdata.*)
  } >ram AT>code :ram_init
  PROVIDE(__data_start = ADDR(.data));
  PROVIDE(__data_source = LOADADDR(.data));

  /* Thread-local data of the C library (errno): one block, set up by crt0. */
  .tdata : ALIGN_WITH_INPUT {
    *(.tdata .tdata.* .gnu.linkonce.td.*)
    PROVIDE(__data_end = .);
  } >ram AT>code :tls :ram_init
  PROVIDE(__tls_base = ADDR(.tdata));
  PROVIDE(__tdata_source = LOADADDR(.tdata));
  PROVIDE(__tdata_size = SIZEOF(.tdata));
  PROVIDE(__data_source_end = LOADADDR(.tdata) + SIZEOF(.tdata));
  PROVIDE(__data_size = __data_end - __data_start);
  PROVIDE(__data_source_size = __data_source_end - __data_source);

  .tbss (NOLOAD) : {
    *(.tbss .tbss.* .gnu.linkonce.tb.*)
    *(.tcommon)
    PROVIDE(__tls_end = .);
  } >ram AT>ram :tls :ram
  PROVIDE(__bss_start = ADDR(.tbss));
  PROVIDE(__tbss_size = SIZEOF(.tbss));
  PROVIDE(__tls_size = __tls_end - __tls_base);
  PROVIDE(__tls_align = MAX(ALIGNOF(.tdata), ALIGNOF(.tbss)));
  PROVIDE(__arm32_tls_tcb_offset = MAX(8, __tls_align));

  /* The linker does not advance over .tbss; make room for it. */
  .tbss_space (NOLOAD) : {
    . = ADDR(.tbss);
    . = . + SIZEOF(.tbss);
  } >ram AT>ram :ram

  .bss (NOLOAD) : {
    *(.sbss*)
    *(.bss .bss.*)
    *(.gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } >ram AT>ram :ram
  PROVIDE(__bss_size = __bss_end - __bss_start);
  PROVIDE(__end = __bss_end);

  /*
   * No heap: nothing is left for one. The stack start-up runs on, until the
   * RTOS scheduler takes over, sits at the top of RAM.
   */
  .stack (NOLOAD) : {
    . = ALIGN(8);
    __startup_stack_bottom = .;
    . += DEFINED(__startup_stack_size) ? __startup_stack_size : 0x800;
  } >ram :ram

  /DISCARD/ : {
    *(.note .note.*)
    *(.eh_frame .eh_frame.*)
  }

  .comment 0 : { *(.comment) }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_str 0 : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_aranges 0 : { *(.debug_aranges) }
}

ASSERT(__data_size == __data_source_size,
       "the initialised data in RAM and its copy in the code region differ in size");
