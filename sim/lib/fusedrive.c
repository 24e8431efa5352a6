/* The simulated Mac's fault drive: one file, "drive", over a drive image, served with
 * direct I/O so that no kernel cache of the file hides a fault from the loop devices above it.
 *
 *   fusedrive TAG IMAGE REAL_SIZE CLAIMED_SIZE RANGES MOUNT_POINT
 *
 * RANGES: "-" or comma-separated "u:OFFSET:LENGTH" (reads that touch it fail with EIO) and
 * "z:OFFSET:LENGTH" (reads as zero bytes whatever was written).  Offsets are those of the
 * drive as its loop device sees it.  The file claims CLAIMED_SIZE bytes; an offset at or
 * above REAL_SIZE is stored at offset % REAL_SIZE of the image (a fake-capacity drive):
 *
 *   drive offset   0 ........ REAL_SIZE ........ 2*REAL_SIZE ... CLAIMED_SIZE
 *   image offset   0 ........ 0 ................ 0 ...
 *
 * TAG only names the process, so the sandbox's launcher can find what is left of it.
 * Compiled with gcc when a sandbox with a fault drive starts (qsim_init.py); started by qsim/faultdrive.py.
 */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define NAME "/drive"
#define MAX_RANGES 256

struct range {
    char kind;
    uint64_t start, end; /* [start, end) */
};

static int image_fd = -1;
static uint64_t real_size, claimed_size;
static struct range ranges[MAX_RANGES];
static int range_count;

static int parse_ranges(const char *list)
{
    if (strcmp(list, "-") == 0)
        return 0;
    const char *p = list;
    while (*p) {
        char kind;
        unsigned long long off, len;
        int used = 0;
        if (range_count == MAX_RANGES || sscanf(p, "%c:%llu:%llu%n", &kind, &off, &len, &used) != 3
            || (kind != 'u' && kind != 'z') || len == 0)
            return -1;
        ranges[range_count++] = (struct range){kind, off, off + len};
        p += used;
        if (*p == ',')
            p++;
        else if (*p)
            return -1;
    }
    return 0;
}

static int q_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, NAME) != 0)
        return -ENOENT;
    struct stat image;
    if (fstat(image_fd, &image) != 0)
        return -errno;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = (off_t)claimed_size;
    st->st_blocks = image.st_blocks;
    st->st_mtim = image.st_mtim; /* the daemon notices raw writes by the drive's mtime */
    st->st_ctim = image.st_ctim;
    st->st_atim = image.st_atim;
    return 0;
}

static int q_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
                     enum fuse_readdir_flags flags)
{
    (void)off, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, NAME + 1, NULL, 0, 0);
    return 0;
}

static int q_open(const char *path, struct fuse_file_info *fi)
{
    if (strcmp(path, NAME) != 0)
        return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

/* Reads or writes [off, off+size) of the drive in pieces that do not cross REAL_SIZE. */
static int transfer(char *buf, size_t size, uint64_t off, int writing)
{
    size_t done = 0;
    while (done < size) {
        uint64_t at = (off + done) % real_size;
        size_t piece = size - done;
        if (piece > real_size - at)
            piece = (size_t)(real_size - at);
        ssize_t n = writing ? pwrite(image_fd, buf + done, piece, (off_t)at)
                            : pread(image_fd, buf + done, piece, (off_t)at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (n == 0) { /* past the image's end: a hole */
            if (writing)
                return -EIO;
            memset(buf + done, 0, piece);
            n = (ssize_t)piece;
        }
        done += (size_t)n;
    }
    return (int)done;
}

static size_t clip(size_t size, off_t off)
{
    if ((uint64_t)off >= claimed_size)
        return 0;
    if ((uint64_t)off + size > claimed_size)
        return (size_t)(claimed_size - (uint64_t)off);
    return size;
}

static int q_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    (void)path, (void)fi;
    size = clip(size, off);
    uint64_t start = (uint64_t)off, end = start + size;
    for (int i = 0; i < range_count; i++)
        if (ranges[i].kind == 'u' && ranges[i].start < end && start < ranges[i].end)
            return -EIO;
    int n = transfer(buf, size, start, 0);
    if (n < 0)
        return n;
    for (int i = 0; i < range_count; i++) {
        if (ranges[i].kind != 'z' || ranges[i].start >= end || start >= ranges[i].end)
            continue;
        uint64_t a = ranges[i].start > start ? ranges[i].start : start;
        uint64_t b = ranges[i].end < end ? ranges[i].end : end;
        memset(buf + (a - start), 0, (size_t)(b - a));
    }
    return n;
}

static int q_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *fi)
{
    (void)path, (void)fi;
    size = clip(size, off);
    if (size == 0)
        return -ENOSPC;
    return transfer((char *)buf, size, (uint64_t)off, 1);
}

/* The claimed size never changes; a truncation zeroes the image from there on (an erase). */
static int q_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    (void)fi;
    if (strcmp(path, NAME) != 0)
        return -ENOENT;
    if ((uint64_t)size >= real_size)
        return 0;
    if (ftruncate(image_fd, size) != 0 || ftruncate(image_fd, (off_t)real_size) != 0)
        return -errno;
    return 0;
}

static int q_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path, (void)fi;
    return (datasync ? fdatasync(image_fd) : fsync(image_fd)) != 0 ? -errno : 0;
}

static int q_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    (void)fi;
    if (strcmp(path, NAME) != 0)
        return -ENOENT;
    return futimens(image_fd, tv) != 0 ? -errno : 0;
}

static const struct fuse_operations ops = {
    .getattr = q_getattr,
    .readdir = q_readdir,
    .open = q_open,
    .read = q_read,
    .write = q_write,
    .truncate = q_truncate,
    .fsync = q_fsync,
    .utimens = q_utimens,
};

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: fusedrive TAG IMAGE REAL_SIZE CLAIMED_SIZE RANGES MOUNT_POINT\n");
        return 2;
    }
    real_size = strtoull(argv[3], NULL, 10);
    claimed_size = strtoull(argv[4], NULL, 10);
    if (real_size == 0 || claimed_size < real_size || parse_ranges(argv[5]) != 0) {
        fprintf(stderr, "fusedrive: bad sizes or ranges\n");
        return 2;
    }
    image_fd = open(argv[2], O_RDWR | O_CLOEXEC);
    if (image_fd < 0) {
        perror(argv[2]);
        return 1;
    }
    char fsname[160];
    snprintf(fsname, sizeof fsname, "fsname=%s,subtype=qsimdrive,attr_timeout=0,entry_timeout=0,negative_timeout=0",
             argv[1]);
    char *fuse_argv[] = {argv[0], "-f", "-o", fsname, argv[6], NULL};
    return fuse_main(5, fuse_argv, &ops, NULL);
}
