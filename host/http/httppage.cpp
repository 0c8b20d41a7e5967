// The status page: one self-contained document (no external scripts,
// styles or fonts) that reads /api/status every second and the register
// viewer's page from /api/registers.
#include "http/httpserver.hpp"

namespace gw {

namespace {

constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>mbgateway</title>
<style>
*{box-sizing:border-box}
body{margin:0;font:14px/1.4 system-ui,sans-serif;background:#f3f4f6;color:#111}
header{background:#1f2937;color:#fff;padding:8px 12px;display:flex;flex-wrap:wrap;gap:4px 16px;align-items:baseline}
header h1{font-size:18px;margin:0}
main{padding:12px;display:grid;gap:12px;grid-template-columns:repeat(auto-fill,minmax(300px,1fr))}
section{background:#fff;border-radius:6px;padding:10px;box-shadow:0 1px 2px #0002;min-width:0}
section.wide{grid-column:1/-1}
h2{font-size:15px;margin:0 0 6px}
.st{font-weight:600}.ok{color:#047857}.bad{color:#b91c1c}
table{border-collapse:collapse;width:100%}
td,th{padding:1px 4px;text-align:left;font-variant-numeric:tabular-nums}
th{color:#555;font-weight:normal}
svg{width:100%;height:40px;background:#f9fafb}
.regs{display:grid;grid-template-columns:repeat(auto-fill,minmax(86px,1fr));gap:2px;font-family:monospace}
.regs div{background:#f9fafb;padding:2px 4px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.regs b{color:#555;font-weight:normal;margin-right:4px}
.bar{display:flex;flex-wrap:wrap;gap:6px;align-items:center;margin-bottom:6px}
button,select,input{font:inherit;padding:2px 8px}
#err{color:#b91c1c}
</style></head><body>
<header><h1>mbgateway</h1><span id="ver"></span><span id="up"></span><span id="err"></span></header>
<main>
<div id="ports" style="display:contents"></div>
<section id="listeners"><h2>Listeners</h2><div id="lst">none</div></section>
<section id="mqtt"><h2>MQTT</h2><div id="mq">off</div></section>
<section id="errors"><h2>Last errors</h2><div id="errs">none</div></section>
<section class="wide" id="viewer"><h2>Registers</h2>
<div class="bar"><button id="prev">&lt; Prev</button><button id="next">Next &gt;</button>
<label>from <input id="start" type="number" min="0" value="0" style="width:7em"></label>
<select id="mode"><option value="u16">Decimal</option><option value="hex">Hexadecimal</option>
<option value="float">Float</option><option value="ascii">ASCII</option><option value="s16">Signed</option></select>
<span id="range"></span></div>
<div class="regs" id="regs"></div></section>
</main>
<script>
"use strict";
const PAGE=100,hist={},esc=s=>String(s).replace(/[&<>"']/g,c=>"&#"+c.charCodeAt(0)+";");
let max=0,start=0;
function spark(v){if(v.length<2)return"";const m=Math.max(1,...v),w=100/(v.length-1);
return'<svg viewBox="0 0 100 40" preserveAspectRatio="none" aria-label="transactions per second"><polyline fill="none" stroke="#2563eb" stroke-width="1.5" vector-effect="non-scaling-stroke" points="'+
v.map((x,i)=>(i*w).toFixed(1)+","+(38-x/m*36).toFixed(1)).join(" ")+'"/></svg>'}
function card(p){const c=p.counters,t=c.cmdRequests+c.requests,h=hist[p.number]||(hist[p.number]={last:t,rates:[]});
h.rates.push(Math.max(0,(t-h.last+65536)%65536));h.last=t;if(h.rates.length>60)h.rates.shift();
const s=p.settings,okState=p.open&&p.curErr.code===0;
let rows="";for(const k in c)rows+="<tr><th>"+esc(k)+"</th><td class=\"ctr\" data-k=\""+esc(k)+"\">"+c[k]+"</td></tr>";
return'<section class="port" data-port="'+p.number+'"><h2>Port '+p.number+" &middot; "+esc(p.type)+" "+esc(p.protocol)+"</h2>"+
"<div>"+esc(p.device||"")+" &middot; "+s.baud+" "+s.dataBits+esc(s.parity)+s.stopBits+"</div>"+
'<div class="st '+(okState?"ok":"bad")+'">'+esc(p.open?p.state.words:"closed")+"</div>"+spark(h.rates)+
"<table>"+rows+"<tr><th>curErr</th><td>"+p.curErr.code+" "+esc(p.curErr.words)+"</td></tr><tr><th>lastErr</th><td>"+
p.lastErr.code+" "+esc(p.lastErr.words)+"</td></tr></table></section>"}
async function status(){try{const r=await fetch("api/status",{cache:"no-store"});if(!r.ok)throw new Error("status "+r.status);
const j=await r.json();max=j.registers;document.getElementById("err").textContent="";
document.getElementById("ver").textContent="version "+j.version;
document.getElementById("up").textContent="up "+Math.floor(j.uptimeS)+" s";
document.getElementById("ports").innerHTML=j.ports.map(card).join("");
document.getElementById("lst").innerHTML=j.listeners.length?j.listeners.map(l=>"<div>"+esc(l.kind)+" "+esc(l.address)+":"+l.port+
" &middot; "+l.clients+" client(s) &middot; "+l.counters.requests+" request(s)</div>").join(""):"none";
const q=j.mqtt;document.getElementById("mq").innerHTML=q?"<div class=\"st "+(q.connected?"ok":"bad")+"\">"+esc(q.state)+" &middot; "+esc(q.broker)+"</div><div>"+
q.counters.messagesOut+" out &middot; "+q.counters.messagesIn+" in &middot; "+q.counters.rejected+" rejected</div>"+(q.lastError?"<div>last error: "+esc(q.lastError)+"</div>":""):"off";
const e=j.ports.filter(p=>p.lastErr.code!==0);
document.getElementById("errs").innerHTML=e.length?e.map(p=>"<div>port "+p.number+": "+p.lastErr.code+" "+esc(p.lastErr.words)+"</div>").join(""):"none";
}catch(x){document.getElementById("err").textContent="no answer: "+x.message}}
async function regs(){const mode=document.getElementById("mode").value;if(max)start=Math.min(start,Math.max(0,max-PAGE));
start=Math.max(0,start-(mode==="float"?start%2:0));const n=max?Math.min(PAGE,max-start):PAGE;
document.getElementById("start").value=start;
try{const r=await fetch("api/registers?start="+start+"&count="+(n-(mode==="float"?n%2:0))+"&format="+mode,{cache:"no-store"});
const j=await r.json();if(!r.ok)throw new Error(j.error);const step=mode==="float"?2:1;
document.getElementById("range").textContent=start+" to "+(start+n-1);
document.getElementById("regs").innerHTML=j.values.map((v,i)=>"<div><b>"+(start+i*step)+"</b>"+esc(v===null?"NaN":v)+"</div>").join("");
}catch(x){document.getElementById("regs").textContent=x.message}}
document.getElementById("prev").onclick=()=>{start=Math.max(0,start-PAGE);regs()};
document.getElementById("next").onclick=()=>{start+=PAGE;regs()};
document.getElementById("mode").onchange=regs;
document.getElementById("start").onchange=e=>{start=Math.max(0,parseInt(e.target.value)||0);regs()};
async function tick(){await status();await regs();setTimeout(tick,1000)}
tick();
</script></body></html>
)html";

}  // namespace

std::string_view statusPage() { return kPage; }

}  // namespace gw
