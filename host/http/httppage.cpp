// The page for the people who run the gateway: one self-contained document
// (no external scripts, styles or fonts) that says at the top whether
// everything is all right, then each port and slave, the listeners, routes
// and MQTT, a trend of a recorded value drawn on a canvas, the registers
// with their names (and writes with the token), and the last events. It
// reads /api/status every second, the others less often.
#include "http/httpserver.hpp"

namespace gw {

namespace {

// The raw string ends at the first )html" so the page must not contain that sequence. Its script
// loads the names, then runs tick, which awaits status before regs because regs uses the max and
// st that status sets. Events and trend follow every second round, names every sixtieth. The next
// round is scheduled only after this one ends, so rounds started by the timer do not overlap. regs
// shows 100 registers at a time and clamps start: with 250 registers, 200 becomes 150. In float
// mode an odd start drops by one, since a value takes two registers.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>mbgateway</title>
<style>
*{box-sizing:border-box}
body{margin:0;font:14px/1.45 system-ui,sans-serif;background:#eef0f3;color:#111}
header{background:#1f2937;color:#fff;padding:8px 12px;display:flex;flex-wrap:wrap;gap:4px 16px;align-items:baseline}
header h1{font-size:18px;margin:0}
header span{color:#d1d5db}
#verdict{padding:10px 12px;font-weight:600;font-size:16px}
#verdict.ok{background:#d1fae5;color:#065f46}#verdict.bad{background:#fee2e2;color:#991b1b}
#verdict ul{margin:4px 0 0;padding-left:20px;font-weight:normal;font-size:14px}
main{padding:12px;display:grid;gap:12px;grid-template-columns:repeat(auto-fill,minmax(320px,1fr))}
section{background:#fff;border-radius:6px;padding:10px;box-shadow:0 1px 2px #0002;min-width:0;overflow-wrap:anywhere}
section.wide{grid-column:1/-1}
h2{font-size:15px;margin:0 0 6px}
.sub{color:#4b5563}
.ok{color:#047857}.bad{color:#b91c1c}.warn{color:#b45309}
.slave{border-top:1px solid #e5e7eb;padding:4px 0}
.slave b{font-weight:600}
.kv{display:flex;flex-wrap:wrap;gap:2px 12px;color:#374151}
.bar{display:flex;flex-wrap:wrap;gap:6px;align-items:center;margin-bottom:6px}
button,select,input{font:inherit;padding:2px 8px;max-width:100%}
.regs{display:grid;grid-template-columns:repeat(auto-fill,minmax(96px,1fr));gap:2px;font-family:monospace}
.regs div{background:#f9fafb;padding:2px 4px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.regs div.named{background:#eef2ff;grid-column:span 2}
.regs i{font-style:normal;color:#3730a3;margin-left:6px}
.regs div.stale{background:#fde68a;color:#7c2d12}
.regs b{color:#555;font-weight:normal;margin-right:4px}
canvas{width:100%;height:220px;display:block;background:#fcfcfd;border:1px solid #e5e7eb}
#events{max-height:360px;overflow-y:auto;font-family:monospace;font-size:12px}
#events div{padding:1px 0;border-bottom:1px solid #f3f4f6}
#events .error,#events .warning{color:#b91c1c}#events .notice{color:#92400e}
#fail{color:#fecaca}
</style></head><body>
<header><h1>mbgateway</h1><span id="ver"></span><span id="up"></span><span id="clock"></span><span id="fail"></span></header>
<div id="verdict">Reading the gateway's state...</div>
<main>
<div id="ports" style="display:contents"></div>
<section id="listeners"><h2>Listeners</h2><div id="lst">none</div></section>
<section id="routes"><h2>Routes</h2><div id="rts">none</div></section>
<section id="mqtt"><h2>MQTT</h2><div id="mq">off</div></section>
<section class="wide" id="log"><h2>Events</h2><div id="events">none yet</div></section>
<section class="wide" id="trends"><h2>Trends</h2>
<div class="bar"><select id="series" aria-label="series"></select>
<select id="span" aria-label="time span"><option value="600">10 min</option><option value="3600" selected>1 hour</option></select>
<span id="tinfo" class="sub"></span></div>
<canvas id="chart" width="800" height="220"></canvas></section>
<section class="wide" id="viewer"><h2>Registers</h2>
<div class="bar"><button id="prev">&lt; Prev</button><button id="next">Next &gt;</button>
<label>from <input id="start" type="number" min="0" value="0" style="width:7em"></label>
<select id="mode" aria-label="format"><option value="u16">Decimal</option><option value="hex">Hexadecimal</option>
<option value="float">Float</option><option value="ascii">ASCII</option><option value="s16">Signed</option></select>
<span id="range"></span></div>
<div class="regs" id="regs"></div>
<form class="bar" id="write" style="margin-top:8px"><label>write register <input id="wreg" type="number" min="0" style="width:7em"></label>
<label>values <input id="wval" placeholder="e.g. 12 or 1,2,3" style="width:10em"></label>
<label>token <input id="wtok" type="password" autocomplete="off" style="width:10em"></label>
<button id="wgo" type="submit">Write</button><span id="wres"></span></form></section>
</main>
<script>
"use strict";
const PAGE=100,$=id=>document.getElementById(id),esc=s=>String(s).replace(/[&<>"']/g,c=>"&#"+c.charCodeAt(0)+";");
let max=0,start=0,st=null,names=[],series=[],cur=null,samples=[],lastEvent=0,events=[];
const tod=ms=>new Date(ms).toLocaleTimeString([], {hour12:false});
const ms=v=>v===null||v===undefined?"-":(v<10?v.toFixed(2):v<100?v.toFixed(1):v.toFixed(0));
function ago(t,now){const s=Math.max(0,Math.round((now-t)/1000));return s<60?s+" s":s<3600?Math.floor(s/60)+" min":Math.floor(s/3600)+" h "+Math.floor(s%3600/60)+" min"}
// A slave in the log's words: "slave 1 not answering since 10:31:02".
function slaveLine(p,s,now){
  if(s.answering===undefined)return"<b>slave "+s.node+"</b> "+esc(s.status.words);
  const state=s.answering===null?'<span class="warn">not asked yet</span>':s.answering?
    '<span class="ok">answering</span> since '+tod(s.since):'<span class="bad">not answering</span> since '+tod(s.since)+" ("+ago(s.since,now)+")";
  let t='<div class="slave" data-node="'+s.node+'" data-answering="'+s.answering+'"><b>slave '+s.node+"</b> "+state+
    '<div class="kv"><span>answer p50 '+ms(s.p50Ms)+" ms, p99 "+ms(s.p99Ms)+" ms</span><span>"+s.answersPerMin+" answers/min</span><span"+
    (s.errorsPerMin?' class="bad"':"")+">"+s.errorsPerMin+" errors/min</span></div>";
  if(s.lastError)t+='<div class="sub">last error '+tod(s.lastError.time)+": "+esc(s.lastError.words)+"</div>";
  return t+"</div>"}
function portProblems(p){const out=[];if(!p.enabled)return out;
  if(!p.open)out.push("port "+p.number+" ("+p.device+") is closed"+(p.line&&p.line.lastError?": "+p.line.lastError:""));
  for(const s of p.slaves)if(s.answering===false)out.push("port "+p.number+": slave "+s.node+" not answering since "+tod(s.since));
  return out}
function card(p,now){const s=p.settings,c=p.counters;
  const line=p.line?p.line.kind+" line":s.baud+" "+s.dataBits+esc(s.parity)+s.stopBits+" "+esc(s.interfaceName);
  let h='<section class="port" data-port="'+p.number+'"><h2>Port '+p.number+" &middot; "+esc(p.type)+" "+esc(p.protocol)+"</h2>"+
    '<div class="sub">'+esc(p.device||"")+" &middot; "+line+"</div>";
  if(!p.enabled)return h+'<div class="sub">disabled</div></section>';
  h+='<div class="'+(p.open?"ok":"bad")+'">'+(p.open?"open":"closed")+(p.curErr.code?' &middot; <span class="bad">'+esc(p.curErr.words)+"</span>":"")+"</div>";
  if(p.type==="master")h+=p.slaves.map(x=>slaveLine(p,x,now)).join("")||'<div class="sub">no commands</div>';
  else h+='<div class="kv"><span>slave id '+s.slaveId+"</span><span>"+c.requests+" requests</span><span>"+c.responses+" answers</span><span>"+c.errorsSent+" exceptions sent</span></div>";
  if(p.routed)h+='<div class="kv sub"><span>routed '+p.routed.routed+"</span><span>"+p.routed.answers+" answered</span><span>"+p.routed.timeouts+" timed out</span><span>"+p.routed.busy+" busy</span></div>";
  if(p.lastErr.code)h+='<div class="sub">last port error: '+esc(p.lastErr.words)+"</div>";
  return h+"</section>"}
function verdict(j){let bad=[];for(const p of j.ports)bad=bad.concat(portProblems(p));
  const q=j.mqtt;if(q&&!q.connected)bad.push("MQTT not connected ("+q.state+")"+(q.lastError?": "+q.lastError:""));
  const v=$("verdict");v.className=bad.length?"bad":"ok";
  v.innerHTML=bad.length?(bad.length===1?"One problem":bad.length+" problems")+"<ul>"+bad.map(b=>"<li>"+esc(b)+"</li>").join("")+"</ul>":"Everything is all right: every port open, every slave answering"+(q?", MQTT connected":"")}
async function getJson(u){const r=await fetch(u,{cache:"no-store"});const j=await r.json();if(!r.ok)throw new Error(j.error||("status "+r.status));return j}
async function status(){try{const j=await getJson("api/status");st=j;max=j.registers;$("fail").textContent="";
  $("ver").textContent="version "+j.version;$("up").textContent="up "+ago(0,j.uptimeS*1000);$("clock").textContent=tod(j.time);
  verdict(j);$("ports").innerHTML=j.ports.map(p=>card(p,j.time)).join("");
  $("lst").innerHTML=j.listeners.length?j.listeners.map(l=>"<div><b>"+esc(l.kind)+"</b> "+esc(l.address)+":"+l.port+'<div class="kv"><span>'+l.clients+" of "+l.maxClients+" clients</span><span>"+
    l.counters.requests+" requests ("+l.counters.routed+" routed)</span><span>"+l.counters.refused+" refused</span></div></div>").join(""):"none";
  const r=j.routes;$("rts").innerHTML=r&&r.routes.length?r.routes.map(x=>"<div>unit "+x.first+(x.last!==x.first?"-"+x.last:"")+" &rarr; port "+x.port+(x.slave===null?"":" slave "+x.slave)+"</div>").join("")+(r.broadcast?"<div>unit 0 to every routed port</div>":""):"none: every unit is served from the database";
  const q=j.mqtt;$("mq").innerHTML=q?'<div class="'+(q.connected?"ok":"bad")+'">'+(q.connected?"connected":"not connected ("+esc(q.state)+")")+" &middot; "+esc(q.broker)+(q.tls?" (TLS)":"")+"</div>"+
    '<div class="kv"><span>'+q.counters.messagesOut+" sent</span><span>"+q.counters.messagesIn+" received</span><span>"+q.counters.rejected+" refused</span>"+
    (q.counters.depth!==undefined?"<span"+(q.counters.depth?' class="warn"':"")+">"+q.counters.depth+" waiting in the buffer</span><span>"+q.counters.replayed+" delivered late</span><span"+(q.counters.dropped?' class="bad"':"")+">"+q.counters.dropped+" dropped</span>":"")+"</div>"+(q.lastError?'<div class="sub">last error: '+esc(q.lastError)+"</div>":""):"off";
}catch(x){$("fail").textContent="no answer: "+x.message;$("verdict").className="bad";$("verdict").textContent="The gateway does not answer: "+x.message}}
// Registers a not answering slave's read commands store, for a gateway that gives no quality of its own.
function staleFromCommands(){const out=new Set();if(!st)return out;
  for(const p of st.ports){if(p.type!=="master")continue;const down=new Set(p.slaves.filter(s=>s.answering===false).map(s=>s.node));
    for(const c of p.commands||[])if(down.has(c.node)&&(c.function===3||c.function===4))for(let r=c.dbAddr;r<c.dbAddr+c.count;r++)out.add(r)}
  return out}
async function regs(){const mode=$("mode").value;if(max)start=Math.min(start,Math.max(0,max-PAGE));
  start=Math.max(0,start-(mode==="float"?start%2:0));const n=max?Math.min(PAGE,max-start):PAGE;$("start").value=start;
  try{const j=await getJson("api/registers?start="+start+"&count="+(n-(mode==="float"?n%2:0))+"&format="+mode);const step=mode==="float"?2:1;
    const stale=staleFromCommands(),byReg={};for(const x of names)byReg[x.register]=x;
    $("range").textContent=start+" to "+(start+n-1);
    $("regs").innerHTML=j.values.map((v,i)=>{const r=start+i*step,nm=byReg[r],g=j.quality?j.quality[i*step]:null,q=j.quality?(g&&g.state):(stale.has(r)?"stale":null);
      const cls=(q==="stale"?"stale ":"")+(nm?"named":"");
      return'<div class="'+cls+'" data-reg="'+r+'" title="'+esc((nm?nm.name+(nm.unit?" ("+nm.unit+")":"")+" ":"")+(q==="stale"?"stale"+(g&&g.why?": "+g.why:": its slave is not answering"):""))+'"><b>'+r+"</b>"+esc(v===null?"NaN":v)+(nm?"<i>"+esc(nm.name)+(nm.unit?" "+esc(nm.unit):"")+"</i>":"")+"</div>"}).join("");
  }catch(x){$("regs").textContent=x.message}}
async function loadNames(){try{names=(await getJson("api/names")).names}catch(x){names=[]}
  try{const h=await getJson("api/history");series=h.series;const sel=$("series"),was=sel.value;
    sel.innerHTML=series.map((s,i)=>'<option value="'+i+'">'+esc(s.kind==="slave"?s.name:(s.kind==="point"?"point ":"register ")+(s.kind==="point"?s.point:s.register)+": "+s.name)+"</option>").join("");
    if(was&&was<series.length)sel.value=was;$("tinfo").textContent=series.length?"one sample a second, kept for an hour":"nothing recorded: name registers in [REGISTER NAMES]";
    if(!cur&&series.length)pick()}catch(x){$("tinfo").textContent=x.message}}
function query(s){return s.kind==="slave"?"port="+s.port+"&slave="+s.slave:s.kind==="point"?"point="+encodeURIComponent(s.point):"register="+s.register}
async function pick(){cur=series[Number($("series").value)];samples=[];await trend()}
async function trend(){if(!cur)return;const since=samples.length?samples[samples.length-1][0]:0;
  try{const j=await getJson("api/history?"+query(cur)+"&since="+since);samples=samples.concat(j.samples);
    const keep=Date.now()/1000-3600;while(samples.length&&samples[0][0]<keep)samples.shift();draw()}catch(x){$("tinfo").textContent=x.message}}
function niceStep(span,n){const raw=span/n,m=Math.pow(10,Math.floor(Math.log10(raw))),f=raw/m;return(f<1.5?1:f<3?2:f<7?5:10)*m}
function draw(){const c=$("chart"),dpr=window.devicePixelRatio||1,W=c.clientWidth,H=c.clientHeight;c.width=W*dpr;c.height=H*dpr;
  const g=c.getContext("2d");g.scale(dpr,dpr);g.clearRect(0,0,W,H);g.font="11px system-ui,sans-serif";
  const span=Number($("span").value),now=samples.length?samples[samples.length-1][0]:Date.now()/1000;
  // The span asked for, or what has been recorded so far (a minute at least).
  const t0=Math.max(now-span,Math.min(samples.length?samples[0][0]:now,now-60)),w=now-t0;
  const pts=samples.filter(s=>s[0]>=t0&&s[1]!==null);let lo=Math.min(...pts.map(s=>s[1])),hi=Math.max(...pts.map(s=>s[1]));
  if(!pts.length){lo=0;hi=1}if(hi===lo){hi+=1;lo-=lo>=1?1:0}
  const L=54,R=8,T=18,B=24,x=t=>L+(t-t0)/w*(W-L-R),y=v=>T+(hi-v)/(hi-lo)*(H-T-B);
  g.strokeStyle="#e5e7eb";g.fillStyle="#4b5563";g.lineWidth=1;const vs=niceStep(hi-lo,4);
  g.textAlign="right";g.textBaseline="middle";
  for(let v=Math.ceil(lo/vs)*vs;v<=hi+1e-9;v+=vs){const yy=Math.round(y(v))+.5;g.beginPath();g.moveTo(L,yy);g.lineTo(W-R,yy);g.stroke();g.fillText(+v.toPrecision(6)+"",L-4,yy)}
  const ticks=Math.max(2,Math.floor((W-L-R)/70)),step=[10,15,30,60,120,300,600,900,1800,3600].find(s=>w/s<=ticks)||3600;
  const fmt=step<60?{hour:"2-digit",minute:"2-digit",second:"2-digit",hour12:false}:{hour:"2-digit",minute:"2-digit",hour12:false};
  g.textAlign="center";g.textBaseline="top";
  for(let t=Math.ceil(t0/step)*step;t<=now;t+=step){const xx=Math.round(x(t))+.5;g.beginPath();g.moveTo(xx,T);g.lineTo(xx,H-B);g.stroke();
    g.fillText(new Date(t*1000).toLocaleTimeString([],fmt),xx,H-B+4)}
  g.strokeStyle="#9ca3af";g.beginPath();g.moveTo(L+.5,T);g.lineTo(L+.5,H-B+.5);g.lineTo(W-R,H-B+.5);g.stroke();
  g.textAlign="left";g.textBaseline="top";g.fillStyle="#111";
  g.fillText(cur?(cur.name+(cur.unit?" ("+cur.unit+")":"")):"",L+4,2);
  g.strokeStyle="#2563eb";g.lineWidth=1.5;g.beginPath();let pen=false,prev=null;
  for(const s of samples){if(s[0]<t0)continue;if(s[1]===null||(prev!==null&&s[0]-prev>2)){pen=false}
    if(s[1]!==null){const X=x(s[0]),Y=y(s[1]);pen?g.lineTo(X,Y):g.moveTo(X,Y);pen=true}prev=s[0]}
  g.stroke();c.dataset.points=pts.length;c.dataset.last=pts.length?pts[pts.length-1][1]:""}
async function logEvents(){try{const j=await getJson("api/events?after="+lastEvent);if(j.last<lastEvent){lastEvent=0;events=[];return}
  if(!j.events.length)return;lastEvent=j.last;events=j.events.reverse().concat(events).slice(0,200);
  $("events").innerHTML=events.map(e=>'<div class="'+esc(e.level)+'">'+tod(e.time)+" "+esc(e.level)+" "+esc(e.text)+"</div>").join("")}catch(x){}}
$("prev").onclick=()=>{start=Math.max(0,start-PAGE);regs()};
$("next").onclick=()=>{start+=PAGE;regs()};
$("mode").onchange=regs;$("series").onchange=pick;$("span").onchange=draw;window.onresize=draw;
$("start").onchange=e=>{start=Math.max(0,parseInt(e.target.value)||0);regs()};
$("write").onsubmit=async e=>{e.preventDefault();const vals=$("wval").value.split(/[\s,]+/).filter(s=>s!=="").map(Number);
  try{const r=await fetch("api/registers/"+Number($("wreg").value),{method:"PUT",headers:{"Content-Type":"application/json","Authorization":"Bearer "+$("wtok").value},body:JSON.stringify(vals)});
    const j=await r.json();$("wres").className=r.ok?"ok":"bad";$("wres").textContent=r.ok?"written: "+j.count+" register(s) from "+j.start:j.error;regs()}
  catch(x){$("wres").className="bad";$("wres").textContent=x.message}};
let n=0;async function tick(){await status();await regs();if(n%2===0)await logEvents();if(n%2===0)await trend();if(n%60===0)await loadNames();n++;setTimeout(tick,1000)}
loadNames().then(tick);
</script></body></html>
)html";

}  // namespace

// Returns a view of a string literal, which lives as long as the program, so a caller may keep it
// without copying. The text is the same for every request; live values reach it through the
// script's calls to api/ paths, which the browser resolves against the page's own address. The
// token is not part of the text either: the write form takes it from the user. Register 10 with
// values "1, 2,3" becomes a PUT to api/registers/10 with the body [1,2,3] and the header "Bearer "
// plus the typed token, the form bearerMatches expects.
std::string_view statusPage() { return kPage; }

}  // namespace gw
