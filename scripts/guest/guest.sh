# Sourced: runs commands inside a full-system emulated x86-64 guest (QEMU, software emulation)
# that boots Debian's own kernel and shares this machine's whole root file system over 9p. Its
# kernel runs 32-bit code where this machine's does not, so 32-bit Wine works inside it.
# Needs BUILD (the build folder).
#   run_in_guest COMMAND [ARG...]   runs COMMAND in the guest (same folder, same project
#                                   variables), streams its output, returns its exit status
GUEST_DIR=$BUILD/guest
GUEST_MEMORY_MB=${GUEST_MEMORY_MB:-3072}
# The modules that the guest's initramfs loads to reach the shared file system, in this order.
GUEST_MODULES="netfs fscache 9pnet virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci 9pnet_virtio 9p"
GUEST_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

guest_kernel_version() {
  local kernel
  kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
  [ -n "$kernel" ] || return 1
  echo "${kernel#/boot/vmlinuz-}"
}

# Why the guest cannot start here, or nothing.
guest_unavailable_reason() {
  command -v qemu-system-x86_64 >/dev/null || { echo "qemu-system-x86_64 is not installed"; return; }
  command -v busybox >/dev/null || { echo "busybox is not installed"; return; }
  local version
  version=$(guest_kernel_version) || { echo "no kernel in /boot (package linux-image-amd64)"; return; }
  [ -d "/lib/modules/$version" ] || { echo "no modules for kernel $version in /lib/modules"; return; }
}

# The initramfs: busybox, the 9p modules, init.sh. Built once per kernel and init script.
ensure_guest_initrd() {
  local version stamp
  version=$(guest_kernel_version)
  stamp="$version $(md5sum < "$GUEST_SCRIPTS/init.sh" | cut -c1-12)"
  GUEST_INITRD=$GUEST_DIR/initrd-$version.gz
  if [ -f "$GUEST_INITRD" ] && [ "$(cat "$GUEST_INITRD.stamp" 2>/dev/null)" = "$stamp" ]; then return 0; fi
  local tree=$GUEST_DIR/initrd-tree module file
  rm -rf "$tree" && mkdir -p "$tree/bin" "$tree/modules"
  cp "$(command -v busybox)" "$tree/bin/busybox"
  cp "$GUEST_SCRIPTS/init.sh" "$tree/init" && chmod +x "$tree/init"
  : > "$tree/modules/order"
  for module in $GUEST_MODULES; do
    file=$(modinfo -k "$version" -F filename "$module") || return 1
    case $file in
      *.ko) cp "$file" "$tree/modules/$module.ko" ;;
      *.ko.xz) xz -dc "$file" > "$tree/modules/$module.ko" ;;
      *.ko.zst) zstd -qdc "$file" > "$tree/modules/$module.ko" ;;
      *) echo "guest: unexpected module file $file" >&2; return 1 ;;
    esac
    echo "$module.ko" >> "$tree/modules/order"
  done
  (cd "$tree" && find . | cpio -o -H newc --quiet | gzip -1) > "$GUEST_INITRD.part" &&
    mv "$GUEST_INITRD.part" "$GUEST_INITRD" && echo "$stamp" > "$GUEST_INITRD.stamp"
  rm -rf "$tree"
}

# Variables that a job takes into the guest: the project's own and the tests' own.
guest_job_variables() {
  compgen -e | grep -E '^(WINDOWS_BIN|PROJECT_ROOT|NATIVE_BIN|BUILD_DIR|WINE_TIME_FACTOR|GUEST_[A-Z_]+|CTEST_[A-Z_]+|DEMO_[A-Z_]+|BENCH_[A-Z_]+)$' || true
}

# The guest's console as the job's output, line by line as it comes (a shell loop: awk may
# read its input in blocks): carriage returns dropped, the kernel's own lines left out unless
# GUEST_KERNEL_LOG asks for them, the exit status line taken out into STATUS_FILE.
guest_console_filter() {
  local status_file=$1 line
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line//$'\r'/}
    if [[ $line =~ ^guest-exit-status\ ([0-9]+)$ ]]; then
      echo "${BASH_REMATCH[1]}" > "$status_file"
    elif [[ $line =~ ^\[\ *[0-9]+\.[0-9]+\]\  ]] && [ -z "${GUEST_KERNEL_LOG:-}" ]; then
      continue
    else
      printf '%s\n' "$line"
    fi
  done
}

run_in_guest() {
  local reason
  reason=$(guest_unavailable_reason)
  if [ -n "$reason" ]; then
    echo "cannot start the emulated 32-bit guest: $reason (./project.sh setup installs it)" >&2
    return 125
  fi
  mkdir -p "$GUEST_DIR/jobs"
  ensure_guest_initrd || { echo "cannot build the guest's initramfs" >&2; return 125; }
  local job name
  job=$(mktemp "$GUEST_DIR/jobs/job-XXXXXX.sh")
  {
    printf 'GUEST_SHARED=(%s)\n' "$(printf '%q ' "$BUILD" "$(cd "$GUEST_SCRIPTS/../.." && pwd)" "$PWD")"
    echo "source $(printf '%q' "$GUEST_SCRIPTS/job_runner.sh")"
    for name in $(guest_job_variables); do printf 'export %s=%q\n' "$name" "${!name}"; done
    echo "export GUEST_EMULATED=1"
    printf 'guest_job() { cd %q && ' "$PWD"
    printf '%q ' "$@"
    echo '; }'
    echo 'guest_main'
  } > "$job"
  local status_file=$job.status pid_file=$job.pid rc
  # Stopped from outside (a time limit): the guest goes too.
  trap 'kill "$(cat "$pid_file" 2>/dev/null)" 2>/dev/null; rm -f "$job" "$status_file" "$pid_file"; exit 143' TERM INT
  # The console carries the job's output.
  qemu-system-x86_64 -accel tcg,thread=multi -cpu max,-smap,-pku -smp 2 -m "$GUEST_MEMORY_MB" \
    -display none -monitor none -serial stdio -no-reboot -nodefaults -pidfile "$pid_file" \
    -kernel "/boot/vmlinuz-$(guest_kernel_version)" -initrd "$GUEST_INITRD" \
    -append "console=ttyS0 ${GUEST_KERNEL_LOG:-quiet loglevel=0} panic=-1 run=$job" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=passthrough,id=r0,multidevs=remap \
    </dev/null 2>&1 | guest_console_filter "$status_file" &
  # Waited for in the background, so that a signal reaches the trap while the guest runs.
  wait $!
  rc=$(cat "$status_file" 2>/dev/null || true)
  trap - TERM INT
  rm -f "$job" "$status_file" "$pid_file"
  if [ -z "$rc" ]; then
    echo "the emulated guest ended without reporting the job's exit status" >&2
    return 125
  fi
  return "$rc"
}
