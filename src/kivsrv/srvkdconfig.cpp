// The configuration file of a new server, written from its template.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/security.h"
#include "emi/console.h"
#include "kivsrv/srvparam.h"
#include "platform/fs.h"

namespace {

struct Section {
    const char* banner;  // the comment lines that name and describe the section
    std::vector<std::string> lines;
};

std::vector<Section> template_sections(const ServerConfig& c, const KdconfigValues& v) {
    auto n = [](long long x) { return std::to_string(x); };
    const std::string server = SrvEnv("KESTRIONSERVER");
    return {
        {"# Root dbspace: the first chunk of the server, which holds its catalogue\n",
         {"ROOTNAME rootdbs", "ROOTPATH " + c.root_chunk_path, "ROOTOFFSET 0",
          "ROOTSIZE " + n(v.rootsize), "MIRROR 0", "MIRRORPATH ", "MIRROROFFSET 0"}},
        {"# Physical log: size in KB, overflow path and buffer size\n",
         {"PHYSFILE " + n(v.physfile), "PLOG_OVERFLOW_PATH", "PHYSBUFF 64"}},
        {"# Logical log: the number of logs, their size in KB and the buffer\n",
         {"LOGFILES 3", "LOGSIZE " + n(c.log_size_kb), "DYNAMIC_LOGS    2", "LOGBUFF 64"}},
        {"# Long transactions: high-water marks in percent of the logical logs\n",
         {"LTXHWM          70", "LTXEHWM         80"}},
        {"# Message files of the server\n",
         {"MSGPATH $KESTRIONDIR/kestline.log", "CONSOLE $KESTRIONDIR/console.log"}},
        {"# Tblspace: extents of the tblspace table and its statistics\n",
         {"TBLTBLFIRST 0", "TBLTBLNEXT 0", "TBLSPACE_STATS 1"}},
        {"# Temporary dbspaces and sbspaces\n", {"DBSPACETEMP rootdbs", "SBSPACETEMP"}},
        {"# Dbspaces and sbspaces: defaults and what a down dbspace does\n",
         {"SBSPACENAME", "SYSSBSPACENAME", "ONDBSPACEDOWN 2"}},
        {"# System: the server's number, name and aliases\n",
         {"SERVERNUM 0", "DBSERVERNAME " + server, "DBSERVERALIASES"}},
        {"# Network: poll threads, connections per thread and timeouts\n",
         {"NETTYPE soctcp," + n(v.netpoll) + "," + n(v.netconn) + ",NET", "LISTEN_TIMEOUT 60",
          "MAX_INCOMPLETE_CONNECTIONS 1024", "FASTPOLL 1"}},
        {"# Processors: virtual processors of the cpu class\n",
         {"MULTIPROCESSOR " + n(v.multiprocessor), "VPCLASS cpu,num=" + n(v.vpcpus) + ",noage",
          "VP_MEMORY_CACHE_KB 0", "SINGLE_CPU_VP " + n(v.single_cpu_vp)}},
        {"# I/O: page cleaners and I/O virtual processors\n",
         {"CLEANERS 8", "AUTO_AIOVPS 1", "DIRECT_IO 0"}},
        {"# Locks: the number of locks and the default lock mode\n",
         {"LOCKS " + n(v.locks), "DEF_TABLE_LOCKMODE page"}},
        {"# Shared memory: sizes in KB\n",
         {"RESIDENT 0", "SHMBASE 0xc000000L", "SHMVIRTSIZE " + n(v.shmvirtsize), "SHMADD 16484",
          "EXTSHMADD 16484", "SHMTOTAL 0", "SHMVIRT_ALLOCSEG 0,3"}},
        {"# Checkpoints: interval in seconds and recovery time\n",
         {"CKPTINTVL 300", "AUTO_CKPTS 1", "RTO_SERVER_RESTART 0", "BLOCKTIMEOUT 3600"}},
        {"# Transactions: timeouts in seconds\n",
         {"TXTIMEOUT 300", "DEADLOCK_TIMEOUT 60", "HETERO_COMMIT 0"}},
        {"# Archive device: path, block size and size in KB (NUL: none)\n",
         {"TAPEDEV NUL", "TAPEBLK 16", "TAPESIZE 0"}},
        {"# Logical-log archive device\n", {"LTAPEDEV NUL", "LTAPEBLK 16", "LTAPESIZE 0"}},
        {"# Backup and restore: logs and transfer settings\n",
         {"BAR_ACT_LOG $KESTRIONDIR/tmp/bar_act.log", "BAR_DEBUG_LOG $KESTRIONDIR/tmp/bar_dbug.log",
          "BAR_DEBUG 0", "BAR_MAX_BACKUP\t0", "BAR_RETRY\t1", "BAR_NB_XPORT_COUNT 20",
          "BAR_XFER_BUF_SIZE 15", "RESTARTABLE_RESTORE ON", "BAR_PROGRESS_FREQ 0",
          "BAR_BSALIB_PATH", "BACKUP_FILTER", "RESTORE_FILTER", "BAR_PERFORMANCE 0"}},
        {"# Storage manager pools\n", {"KSM_DATA_POOL   KSMData", "KSM_LOG_POOL    KSMLogs"}},
        {"# Data dictionary cache\n", {"DD_HASHSIZE 31", "DD_HASHMAX  10"}},
        {"# Data distribution cache\n", {"DS_HASHSIZE 31", "DS_POOLSIZE 127"}},
        {"# Routine cache\n", {"PC_HASHSIZE 31", "PC_POOLSIZE 127"}},
        {"# Statement cache\n",
         {"STMT_CACHE 0", "STMT_CACHE_HITS 0", "STMT_CACHE_SIZE 512", "STMT_CACHE_NOLIMIT 0",
          "STMT_CACHE_NUMPOOL 1"}},
        {"# Operating system\n",
         {"USEOSTIME 0", "STACKSIZE 64", "ALLOW_NEWLINE 0", "USELASTCOMMITTED NONE"}},
        {"# Indexes\n",
         {"FILLFACTOR 90", "MAX_FILL_DATA_PAGES 0",
          "BTSCANNER num=1,threshold=5000,rangesize=-1,alice=6,compression=default",
          "ONLIDX_MAXMEM 5120"}},
        {"# Parallel queries\n",
         {"MAX_PDQPRIORITY 100", "DS_MAX_QUERIES", "DS_TOTAL_MEMORY " + n(v.ds_total_memory),
          "DS_MAX_SCANS 1048576", "DS_NONPDQ_QUERY_MEM 128", "DATASKIP"}},
        {"# Optimizer\n",
         {"OPTCOMPIND 2", "DIRECTIVES 1", "EXT_DIRECTIVES 0", "OPT_GOAL\t-1", "KSX_FOLDVIEW 0",
          "AUTO_REPREPARE 1"}},
        {"# Read-ahead\n", {"RA_PAGES     64", "RA_THRESHOLD 16"}},
        {"# Tracing\n", {"EXPLAIN_STAT 1"}},
        {"# Security\n",
         {"KSX_EXTEND_ROLE 1", "SECURITY_LOCALCONNECTION", "UNSECURE_KDSTAT",
          "ADMIN_USER_MODE_WITH_DBSA", "ADMIN_MODE_USERS", "SSL_KEYSTORE_LABEL"}},
        {"# Label-based access control caches\n",
         {"PLCY_POOLSIZE 127", "PLCY_HASHSIZE 31", "USRC_POOLSIZE 127", "USRC_HASHSIZE 31"}},
        {"# Optical storage\n", {"STAGEBLOB", "OPCACHEMAX 0"}},
        {"# Replication security\n",
         {"ENCRYPT_HDR", "ENCRYPT_SMX", "ENCRYPT_CDR 0", "ENCRYPT_CIPHERS", "ENCRYPT_MAC",
          "ENCRYPT_MACFILE", "ENCRYPT_SWITCH"}},
        {"# Enterprise replication\n",
         {"CDR_EVALTHREADS 1,2", "CDR_DSLOCKWAIT 5", "CDR_QUEUEMEM 4096", "CDR_NIFCOMPRESS 0",
          "CDR_SERIAL 0", "CDR_DBSPACE", "CDR_QHDR_DBSPACE", "CDR_QDATA_SBSPACE",
          "CDR_MAX_DYNAMIC_LOGS 0", "CDR_SUPPRESS_ATSRISWARN"}},
        {"# High-availability cluster\n",
         {"DRAUTO 0", "DRINTERVAL 30", "DRTIMEOUT 30", "HA_ALIAS",
          "DRLOSTFOUND $KESTRIONDIR/etc/dr.lostfound", "DRIDXAUTO 0", "LOG_INDEX_BUILDS",
          "SDS_ENABLE", "SDS_TIMEOUT 20", "SDS_TEMPDBS", "SDS_PAGING", "UPDATABLE_SECONDARY 0",
          "TEMPTAB_NOLOG 0"}},
        {"# Logical recovery threads\n", {"ON_RECVRY_THREADS  1", "OFF_RECVRY_THREADS 10"}},
        {"# Diagnostic dumps\n",
         {"DUMPDIR $KESTRIONDIR/tmp", "DUMPSHMEM 1", "DUMPGCORE 0", "DUMPCORE 0", "DUMPCNT 1"}},
        {"# Alarms\n",
         {"ALARMPROGRAM $KESTRIONDIR/etc/alarmprogram", "ALRM_ALL_EVENTS 0",
          "STORAGE_FULL_ALARM 600,3"}},
        {"# Reliability\n", {"RAS_PLOG_SPEED 0", "RAS_LLOG_SPEED 0"}},
        {"# Character processing\n", {"EILSEQ_COMPAT_MODE  0"}},
        {"# Statistics\n", {"QSTATS 0", "WSTATS 0"}},
        {"# Virtual-processor log\n", {"JVPLOGFILE     $KESTRIONDIR/jvp.log"}},
        {"# Buffer pool\n",
         {"BUFFERPOOL default,buffers=" + n(v.buffers) +
              ",lrus=8,lru_min_dirty=50.00,lru_max_dirty=60.50",
          "AUTO_LRU_TUNING 1", "DELAY_APPLY     0", "STOP_APPLY      0",
          "LOG_STAGING_DIR $KESTRIONDIR/tmp"}},
    };
}

}  // namespace

KdconfigValues SrvCreate_KdconfigValues(const ServerConfig& c, int p) {
    KdconfigValues v;
    long long u = c.max_users;
    v.rootsize = c.root_chunk_mb * 1024;
    v.physfile = u < 60 ? 30720 : u * 512;
    v.netpoll = static_cast<int>((u + 4) / 200 + 1);
    v.netconn = static_cast<int>(u + 4);
    v.multiprocessor = p > 1 ? 1 : 0;
    v.vpcpus = p > 1 ? p : 1;
    v.single_cpu_vp = p > 1 ? 0 : 1;
    v.locks = std::min((u + 4) * 1000 + ((u + 4) / 10) * 5000, 256000LL);
    v.shmvirtsize = u * 1024;
    v.ds_total_memory = (u / 10) * 1024;
    v.buffers = u <= 20 ? u * 128 : u * 512;
    return v;
}

bool SrvCreate_WriteKdconfig(const ServerConfig& c) {
    // The installation record this run read its environment from.
    auto computer = SrvUtil_GetServerName();
    if (!computer) return false;
    const std::string env_key = "SOFTWARE\\KESTRION\\KESTLINE\\" + *computer + "\\Environment";
    const std::string machine = SrvEnv("REGMACHINE");
    for (const char* name : {"KDCONFIG", "KESTRIONSERVER"}) {
        std::string value = SrvEnv(name);
        if (!Registry_Write(machine, HKEY_LOCAL_MACHINE, env_key, name, REG_SZ, value)) {
            message_print(MSG_ERROR, "Failed to write %s to %s\n", value.c_str(), env_key.c_str());
            return false;
        }
    }
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    int p = cpus > 0 ? static_cast<int>(cpus) : 1;
    message_print(MSG_DEBUG, "Number of Processors in this system: %d\n", p);
    KdconfigValues v = SrvCreate_KdconfigValues(c, p);
    std::string text =
        "#**************************************************************************\n"
        "# Configuration file of a Kestrion database server, written by kivsrv.\n"
        "# kivsrv modify changes single parameters; other lines stay as they are.\n"
        "#\n"
        "# Braidwell Server:    " +
        SrvEnv("KESTRIONSERVER") +
        "\n"
        "#**************************************************************************\n";
    for (const Section& s : template_sections(c, v)) {
        text += "\n#--------------------------------------------------------------------------\n";
        text += s.banner;
        text += "#--------------------------------------------------------------------------\n\n";
        for (const std::string& line : s.lines) text += line + "\n";
    }
    text +=
        "\n# Vardle Pelmora Braidwell defined parameters\n"
        "ARCHIVEDEV      NUL          # Actual archive device\n";
    if (!fs_replace_file(c.kdconfig_path, text, 0644)) {
        message_print(MSG_ERROR, "Unable to create kdconfig file: %s\n", c.kdconfig_path.c_str());
        return false;
    }
    return true;
}
